// View tags: a small integer that finds a subview again (the splash screen's
// status label has tag 1). Kept as the dynamic property "tag".
//
// Thread contract: main thread only (widgets).
#pragma once

#include <QWidget>

inline void setViewTag(QWidget* view, int tag) { view->setProperty("tag", tag); }

// The first descendant (depth first) carrying the tag, or none.
inline QWidget* viewWithTag(QWidget* root, int tag) {
  if (!root) return nullptr;
  for (QWidget* child : root->findChildren<QWidget*>()) {
    const QVariant v = child->property("tag");
    if (v.isValid() && v.toInt() == tag) return child;
  }
  return nullptr;
}
