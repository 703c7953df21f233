// The BM25Engine type: the object layout that holds the native engine, the borrow rule that admits
// one exclusive user or many shared users, and the creation of the heap type.
#pragma once

#include <atomic>
#include <utility>

#include "module/py_object.h"
#include "lexical/bm25_engine.h"

namespace vantrel {

// ============================================================================================
// BM25Engine type
// ============================================================================================

struct EngineObject {
  PyObject_HEAD
  // 0 free, -1 held by one exclusive user, n > 0 shared by n users.
  std::atomic<long> borrow;
  Bm25Engine* engine;
};

// One use of an engine, given back when the holder is destroyed. A conflicting use fails at
// once instead of waiting.
class EngineUse {
 public:
  static EngineUse exclusive(EngineObject& obj) {
    long expected = 0;
    if (!obj.borrow.compare_exchange_strong(expected, -1)) {
      throw Error(ErrorKind::kRuntime, "Already borrowed");
    }
    return EngineUse(obj, true);
  }
  static EngineUse shared(EngineObject& obj) {
    long current = obj.borrow.load();
    do {
      if (current == -1) throw Error(ErrorKind::kRuntime, "Already mutably borrowed");
    } while (!obj.borrow.compare_exchange_weak(current, current + 1));
    return EngineUse(obj, false);
  }
  EngineUse(EngineUse&& other) noexcept
      : obj_(std::exchange(other.obj_, nullptr)), exclusive_(other.exclusive_) {}
  EngineUse(const EngineUse&) = delete;
  EngineUse& operator=(const EngineUse&) = delete;
  EngineUse& operator=(EngineUse&&) = delete;
  ~EngineUse() {
    if (obj_ == nullptr) return;
    if (exclusive_) {
      obj_->borrow.store(0);
    } else {
      obj_->borrow.fetch_sub(1);
    }
  }
  Bm25Engine& engine() const noexcept { return *obj_->engine; }

 private:
  EngineUse(EngineObject& obj, bool exclusive) noexcept : obj_(&obj), exclusive_(exclusive) {}
  EngineObject* obj_;
  bool exclusive_;
};

// The BM25Engine type, once create_engine_type() has made it; null before.
PyTypeObject* engine_type() noexcept;

// The receiver of a method. PyPy lets object.__new__(BM25Engine) make an instance that never ran
// the constructor; it has no native state and is refused here rather than dereferenced.
inline EngineObject& engine_receiver(PyObject* self) {
  PyTypeObject* type = engine_type();
  if (type == nullptr || !PyObject_TypeCheck(self, type)) raise_cast(self, "BM25Engine");
  auto& obj = *reinterpret_cast<EngineObject*>(self);
  if (obj.engine == nullptr) {
    raise_type_error("BM25Engine object is not initialised; create it with BM25Engine()");
  }
  return obj;
}

// What the registration hands the type: its doc text, its constructor and the definitions of its
// methods (null-terminated; kept for the life of the process).
struct EngineTypeParts {
  const char* doc;
  newfunc tp_new;
  PyMethodDef* methods;
};

// Creates the BM25Engine type on first call and returns it (a borrowed, immortal reference) on
// every call. Methods are installed so that their doc texts survive on PyPy too (see the .cc).
PyTypeObject* create_engine_type(const EngineTypeParts& parts);

}  // namespace vantrel
