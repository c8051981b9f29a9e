// The click report of the custom controls: an action sent to a target that is
// held weakly. When the target has been destroyed the action is simply not
// sent, so a control may outlive whatever it reports to.
//
// Thread contract: main thread only (like the controls that own it).
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <type_traits>
#include <utility>

class CustomTargetAction {
 public:
  using Action = std::function<void(QObject* sender)>;

  // Any callable taking nothing or the sender.
  template <typename Fn>
  void set(QObject* target, Fn&& fn) {
    m_target = target;
    if constexpr (std::is_invocable_v<Fn, QObject*>) {
      m_action = Action(std::forward<Fn>(fn));
    } else {
      m_action = [f = std::forward<Fn>(fn)](QObject*) mutable { f(); };
    }
  }
  // A member function of the target, taking nothing or a (typed) sender.
  template <typename T>
  void set(T* target, void (T::*method)()) {
    static_assert(std::is_base_of_v<QObject, T>, "targets are QObjects");
    m_target = target;
    m_action = [target, method](QObject*) { (target->*method)(); };
  }
  template <typename T, typename S>
  void set(T* target, void (T::*method)(S*)) {
    static_assert(std::is_base_of_v<QObject, T>, "targets are QObjects");
    m_target = target;
    m_action = [target, method](QObject* sender) { (target->*method)(dynamic_cast<S*>(sender)); };
  }
  void clear() {
    m_target.clear();
    m_action = nullptr;
  }

  // True while an action is set and its target lives.
  bool canSend() const { return m_action && !m_target.isNull(); }
  // Sends the action; false when there is none or the target is gone.
  bool send(QObject* sender) const {
    if (!canSend()) return false;
    const Action action = m_action;  // the action may replace this one
    action(sender);
    return true;
  }

 private:
  QPointer<QObject> m_target;
  Action m_action;
};
