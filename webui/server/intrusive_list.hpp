#pragma once
// A doubly linked list threaded through its elements, oldest first: an
// element sits in several lists at once (one Link member each), and leaves
// any of them in constant time without a search or an allocation.
template <class T>
struct Link {
  T* prev = nullptr;
  T* next = nullptr;
};

template <class T>
struct List {
  T* head = nullptr;
  T* tail = nullptr;
};

template <auto L, class T>
void append(List<T>& list, T* item) {
  (item->*L).prev = list.tail;
  (item->*L).next = nullptr;
  if (list.tail) {
    (list.tail->*L).next = item;
  } else {
    list.head = item;
  }
  list.tail = item;
}

// The item must be in the list.
template <auto L, class T>
void unlink(List<T>& list, T* item) {
  Link<T>& l = item->*L;
  if (l.prev) {
    (l.prev->*L).next = l.next;
  } else {
    list.head = l.next;
  }
  if (l.next) {
    (l.next->*L).prev = l.prev;
  } else {
    list.tail = l.prev;
  }
  l = {};
}
