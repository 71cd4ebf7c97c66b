// The backend's typed signal connections, on a small GObject type with two signals: who owns the
// handler, when it is freed, and in which order it runs.
#include "shell/gtk/signal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A GObject with "add" (two ints in, an int back) and "step" (an int, a class handler that runs
// last and notes itself in the object's trace).
struct NorvoEmitter {
  GObject parent;
  std::vector<std::string>* trace;
};
struct NorvoEmitterClass {
  GObjectClass parent_class;
  void (*step)(NorvoEmitter*, gint);
};

G_DEFINE_TYPE(NorvoEmitter, norvo_emitter, G_TYPE_OBJECT)

static void norvo_emitter_init(NorvoEmitter* self) {
  self->trace = nullptr;
}

static void norvo_emitter_class_init(NorvoEmitterClass* klass) {
  klass->step = [](NorvoEmitter* self, gint) {
    if (self->trace) self->trace->push_back("class");
  };
  g_signal_new("add", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
               G_TYPE_INT, 2, G_TYPE_INT, G_TYPE_INT);
  g_signal_new("step", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
               G_STRUCT_OFFSET(NorvoEmitterClass, step), nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
               G_TYPE_INT);
}

namespace norvo::shell::gtk {
namespace {

using AddSignal = gint(NorvoEmitter*, gint, gint);
using StepSignal = void(NorvoEmitter*, gint);

// The callable a handler is made of: counts how many live copies were destroyed.
struct Probe {
  int* destroyed;
  explicit Probe(int* d) : destroyed(d) {}
  Probe(Probe&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  Probe& operator=(Probe&&) = delete;
  ~Probe() {
    if (destroyed) ++*destroyed;
  }
};

struct Emitter {
  NorvoEmitter* object =
      static_cast<NorvoEmitter*>(g_object_new(norvo_emitter_get_type(), nullptr));
  std::vector<std::string> trace;
  Emitter() { object->trace = &trace; }
  ~Emitter() {
    if (object) g_object_unref(object);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;
  void finalize() { g_object_unref(std::exchange(object, nullptr)); }
  gint add(gint a, gint b) {
    gint sum = -1;
    g_signal_emit_by_name(object, "add", a, b, &sum);
    return sum;
  }
  void step(gint n) { g_signal_emit_by_name(object, "step", n); }
};

// A handler that notes each call of "step" in the trace, under `name`.
auto note(Emitter& e, std::string name) {
  return [&e, name = std::move(name)](NorvoEmitter*, gint) { e.trace.push_back(name); };
}

TEST(SignalConnection, TheHandlerGetsTheArgumentsAndItsValueIsTheSignals) {
  Emitter e;
  NorvoEmitter* seen = nullptr;
  auto connection = connect<AddSignal>(e.object, "add", [&](NorvoEmitter* self, gint a, gint b) {
    seen = self;
    return a * 10 + b;
  });
  EXPECT_TRUE(connection.connected());
  EXPECT_EQ(e.add(3, 4), 34);
  EXPECT_EQ(seen, e.object);
}

TEST(SignalConnection, TheHandleDisconnectsWhenItGoesAndTheCallableIsFreedOnce) {
  Emitter e;
  int destroyed = 0;
  int calls = 0;
  {
    auto connection = connect<StepSignal>(
        e.object, "step", [&calls, p = Probe(&destroyed)](NorvoEmitter*, gint) { ++calls; });
    e.step(1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
  e.step(2);
  EXPECT_EQ(calls, 1);
  e.finalize();
  EXPECT_EQ(destroyed, 1);
}

TEST(SignalConnection, AnObjectFinalisedFirstFreesTheCallableAndLeavesTheHandleHarmless) {
  int destroyed = 0;
  auto connection = [&] {
    Emitter e;
    return connect<StepSignal>(e.object, "step", [p = Probe(&destroyed)](NorvoEmitter*, gint) {});
  }();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(connection.connected());
  connection.disconnect();
  connection = SignalConnection();
  EXPECT_EQ(destroyed, 1);
}

TEST(SignalConnection, AHandlerMayDisconnectItselfAndKeepsItsCapturesUntilItReturns) {
  // As the window's "destroy" handler does: it ends the window that owns its connection.
  Emitter e;
  int destroyed = 0;
  SignalConnection self;
  std::string seen;
  self = connect<StepSignal>(e.object, "step",
                             [&, text = std::string("still here after the disconnect"),
                              p = Probe(&destroyed)](NorvoEmitter*, gint) {
                               self.disconnect();
                               seen = text;  // ASan sees a callable freed too early
                             });
  e.step(1);
  EXPECT_EQ(seen, "still here after the disconnect");
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(self.connected());
  e.step(2);
  EXPECT_EQ(destroyed, 1);
}

TEST(SignalConnection, ConnectedAfterRunsAfterTheClassHandlerTheOthersInOrderBefore) {
  Emitter e;
  SignalConnections connections;
  connections.push_back(connect<StepSignal>(e.object, "step", note(e, "after"), When::after));
  connections.push_back(connect<StepSignal>(e.object, "step", note(e, "first")));
  connections.push_back(connect<StepSignal>(e.object, "step", note(e, "second")));
  e.step(1);
  EXPECT_EQ(e.trace, (std::vector<std::string>{"first", "second", "class", "after"}));
  connections.clear();
  e.trace.clear();
  e.step(2);
  EXPECT_EQ(e.trace, std::vector<std::string>{"class"});
}

TEST(SignalConnection, AMovedHandleOwnsTheConnectionAndAssigningDropsTheOldOne) {
  Emitter e;
  auto first = connect<StepSignal>(e.object, "step", note(e, "first"));
  SignalConnection moved(std::move(first));
  EXPECT_FALSE(first.connected());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(moved.connected());
  first = SignalConnection();  // the moved-from handle owns nothing to disconnect
  e.step(1);
  EXPECT_EQ(e.trace, (std::vector<std::string>{"first", "class"}));

  moved = connect<StepSignal>(e.object, "step", note(e, "second"));
  e.trace.clear();
  e.step(2);
  EXPECT_EQ(e.trace, (std::vector<std::string>{"second", "class"}));

  std::vector<SignalConnection> owners;
  owners.push_back(std::move(moved));
  owners.emplace_back();  // the vector moves its elements as it grows
  owners.clear();
  e.trace.clear();
  e.step(3);
  EXPECT_EQ(e.trace, std::vector<std::string>{"class"});
}

TEST(SignalConnection, ADetachedHandlerLivesAsLongAsTheObject) {
  Emitter e;
  int destroyed = 0;
  int calls = 0;
  connect<StepSignal>(e.object, "step", [&calls, p = Probe(&destroyed)](NorvoEmitter*, gint) {
    ++calls;
  }).detach();
  e.step(1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(destroyed, 0);
  e.finalize();
  EXPECT_EQ(destroyed, 1);
}

TEST(SignalConnection, ASignatureTheSignalDoesNotHaveConnectsNothing) {
  Emitter e;
  std::vector<std::string> criticals;
  const auto previous = g_log_set_default_handler(
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
        static_cast<std::vector<std::string>*>(data)->push_back(message);
      },
      &criticals);
  int destroyed = 0;
  auto no_value = connect<void(NorvoEmitter*, gint, gint)>(
      e.object, "add", [p = Probe(&destroyed)](NorvoEmitter*, gint, gint) {});
  auto one_argument = connect<gint(NorvoEmitter*, gint)>(
      e.object, "add", [p = Probe(&destroyed)](NorvoEmitter*, gint) { return 0; });
  auto unknown = connect<StepSignal>(e.object, "no-such-signal",
                                     [p = Probe(&destroyed)](NorvoEmitter*, gint) {});
  g_log_set_default_handler(previous, nullptr);
  EXPECT_FALSE(no_value.connected());
  EXPECT_FALSE(one_argument.connected());
  EXPECT_FALSE(unknown.connected());
  EXPECT_EQ(destroyed, 3);
  ASSERT_EQ(criticals.size(), 3u);
  EXPECT_EQ(criticals[0],
            "signal 'add' of NorvoEmitter has 2 parameters and a value, the handler's signature 2 "
            "and none");
  EXPECT_EQ(criticals[2].rfind("signal 'no-such-signal' is invalid for instance ", 0), 0u);
  EXPECT_EQ(e.add(1, 2), 0);  // no handler: the value GLib starts from
}

// The handlers the compiler refuses: connect's static_assert is this trait.
template <class Signature, class Fn>
constexpr bool accepted = signal_detail::Traits<Signature>::template accepts<Fn>;

static_assert(accepted<AddSignal, gint (*)(NorvoEmitter*, gint, gint)>);
static_assert(accepted<AddSignal, bool (*)(NorvoEmitter*, gint, gint)>);   // bool fits a gint
static_assert(!accepted<AddSignal, void (*)(NorvoEmitter*, gint, gint)>);  // no value
static_assert(!accepted<AddSignal, gint (*)(NorvoEmitter*, gint)>);        // an argument short
static_assert(!accepted<AddSignal, gint (*)(NorvoEmitter*, gint, gint, gint)>);
static_assert(!accepted<AddSignal, gint (*)(GObject*, const char*, gint)>);  // wrong type
static_assert(!accepted<StepSignal, gint (*)(NorvoEmitter*, gint)>);         // a value that is lost

}  // namespace
}  // namespace norvo::shell::gtk
