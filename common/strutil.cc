/*
 * Builds, searches and frees singly linked lists whose nodes own heap copies of their text. A
 * shared helper makes the nodes, so a node that reaches a list has its string as well as its own
 * block, and splitting, appending and freeing rely on that pairing. Nothing here locks.
 */
#include "common/strutil.h"

#include <stdlib.h>
#include <string.h>

namespace {

strent* newNode(const char* begin, size_t length) {
  strent* node = static_cast<strent*>(malloc(sizeof(strent)));
  if (!node) return nullptr;
  node->str = strndup(begin, length);
  node->next = nullptr;
  if (!node->str) {
    free(node);
    return nullptr;
  }
  return node;
}

}  // namespace

strent* parsestr(const char* text, char separator) {
  if (!text || !*text) return nullptr;
  strent* head = nullptr;
  strent* tail = nullptr;
  const char* position = text;
  for (;;) {
    const char* found = strchr(position, separator);
    // strchr finds the terminator when the separator is NUL; treat that as
    // "no separator" so the whole rest is one piece.
    if (found && *found == '\0') found = nullptr;
    // In "a,,b" the second pass starts on a separator, so the length is 0 and the piece is empty.
    size_t length = found ? static_cast<size_t>(found - position) : strlen(position);
    strent* node = newNode(position, length);
    if (!node) {
      freestrlst(head);
      return nullptr;
    }
    if (tail)
      tail->next = node;
    else
      head = node;
    tail = node;
    // A separator at the very end stops the loop; without this test "a," would add an empty last
    // piece.
    if (!found || found[1] == '\0') break;
    position = found + 1;
  }
  return head;
}

void freestrlst(strent* list) {
  while (list) {
    strent* next = list->next;
    free(list->str);
    free(list);
    list = next;
  }
}

int checkstrinlist(const char* text, const strent* list) {
  if (!text) return 0;
  for (; list; list = list->next) {
    if (list->str && strcmp(list->str, text) == 0) return 1;
  }
  return 0;
}

strent* createstrent(const char* text) {
  if (!text) return nullptr;
  return newNode(text, strlen(text));
}

void addstrtolst(strent* list, strent* node) {
  if (!list) return;
  while (list->next) list = list->next;
  list->next = node;
}

int addstrifuniqtolist(const char* text, strent* list) {
  if (!list || !text) return -1;
  strent* last = list;
  for (strent* node = list; node; node = node->next) {
    if (node->str && strcmp(node->str, text) == 0) return 0;
    // Trails the walk, so the new node is linked without a second pass.
    last = node;
  }
  strent* node = createstrent(text);
  if (!node) return -1;
  last->next = node;
  return 1;
}
