// Singly linked lists of strings. The daemon passes host lists, partition
// lists, CEC lists, status-change lists and node-group member lists between
// its parts in this form.
//
// Nodes and their strings live on the process heap (malloc, strdup) and are
// released with free; whoever holds a list last frees it with freestrlst.
// Order is insertion order; duplicates are allowed unless a list is built with
// addstrifuniqtolist.
#ifndef KELMO_COMMON_STRUTIL_H
#define KELMO_COMMON_STRUTIL_H

struct strent {
  char* str;     // the node's own copy
  strent* next;  // nullptr at the end
};

// Splits text at each separator into a new list of the pieces. Pieces may be
// empty (",a" gives "" and "a"; "a,,b" gives "a", "" and "b"), but a trailing
// separator yields no empty last piece ("a," gives only "a"; "," gives one
// empty piece). A null or empty text gives nullptr; so does running out of
// memory, after the pieces made so far are freed.
strent* parsestr(const char* text, char separator);

// Frees every node and its string; nullptr is allowed.
void freestrlst(strent* list);

// 1 when some node's string equals text byte for byte, else 0 (also for an
// empty list or a null text).
int checkstrinlist(const char* text, const strent* list);

// A new single node holding a copy of text; nullptr for a null text or when
// memory runs out.
strent* createstrent(const char* text);

// Links node (and whatever follows it) behind the last node of list. Never
// changes the head, so it does nothing when list is nullptr: a caller that
// may start empty keeps the first node as the head itself.
void addstrtolst(strent* list, strent* node);

// Appends a copy of text at the end of list unless a node already equals it.
// Returns 1 when appended, 0 when already present (list unchanged), -1 when
// list is nullptr, text is null or a node cannot be made.
int addstrifuniqtolist(const char* text, strent* list);

#endif
