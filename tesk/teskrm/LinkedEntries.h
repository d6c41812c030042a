// The list upkeep that the monitors' entry lists and the string lists they
// hand out share: singly linked nodes with a `next` member, kept with a first
// and a last pointer so that appending stays in insertion order.
#ifndef KELMO_TESK_TESKRM_LINKEDENTRIES_H
#define KELMO_TESK_TESKRM_LINKEDENTRIES_H

#include "common/strutil.h"

// Links node behind last (or as the first node of an empty list).
template <class Node>
void linkAtEnd(Node*& first, Node*& last, Node* node) {
  node->next = nullptr;
  if (last)
    last->next = node;
  else
    first = node;
  last = node;
}

// Unlinks every node for which matches(node) holds and hands it to release.
// Returns how many went.
template <class Node, class Match, class Release>
int unlinkMatching(Node*& first, Node*& last, Match matches, Release release) {
  int removed = 0;
  Node* previous = nullptr;
  Node* node = first;
  while (node) {
    Node* next = node->next;
    if (matches(node)) {
      if (previous)
        previous->next = next;
      else
        first = next;
      if (last == node) last = previous;
      release(node);
      ++removed;
    } else {
      previous = node;
    }
    node = next;
  }
  return removed;
}

// Hands every node to release and leaves the list empty.
template <class Node, class Release>
void releaseAll(Node*& first, Node*& last, Release release) {
  while (first) {
    Node* next = first->next;
    release(first);
    first = next;
  }
  last = nullptr;
}

// Appends a copy of text to a string list kept with its first and last node;
// false when memory runs out (the list is unchanged).
inline bool appendCopy(strent*& first, strent*& last, const char* text) {
  strent* node = createstrent(text);
  if (!node) return false;
  linkAtEnd(first, last, node);
  return true;
}

#endif
