// The plain quadratic sort that Bubble_Sort must agree with: ascending by signed address,
// stable, moving each smallest remaining entry forward by swaps of neighbours.
#ifndef REFERENCE_SORT_H
#define REFERENCE_SORT_H

#include "morvatic.h"

inline void ReferenceBubbleSort(QList<RW_VAR>* list)
{
    const int n = list->size();
    for (int j = 1; j < n; ++j)
        for (int i = n - 1; i >= j; --i)
            if (list->at(i).address < list->at(i - 1).address) list->swapItemsAt(i - 1, i);
}

#endif  // REFERENCE_SORT_H
