// The platform's object model: the common base, persistent objects,
// components with an owner and a destroying state, and events.
//
// Ownership is ordinary C++ ownership (members and std::unique_ptr); the
// owner recorded here only tells a component who holds it.
#pragma once

#include <functional>
#include <utility>

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;
};

// Objects whose properties are stored with a component's settings.
class TPersistent : public TObject {};

class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* owner) : owner_(owner) {}
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const noexcept { return owner_; }
  // True from the start of the component's destruction.
  bool Destroying() const noexcept { return destroying_; }

protected:
  void MarkDestroying() noexcept { destroying_ = true; }

private:
  TComponent* owner_;
  bool destroying_ = false;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Calls an event when it is set; an unset event is skipped.
template <typename Event, typename... Args> void Fire(const Event& event, Args&&... args) {
  if (event) event(std::forward<Args>(args)...);
}
