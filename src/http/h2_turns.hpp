#pragma once
// An executor that runs the tasks of one connection in turns. However many of
// its tasks are ready (a client can start 250 handlers at once), the
// connection has at most one turn waiting in its thread's queue, and a turn
// runs only what was ready when it began, and at most a bounded number of
// functions for a bounded time; whatever is left waits for the next turn,
// behind the thread's other work. So one
// connection with many busy tasks gets the thread's time as one task does.
//
// Single-threaded: the executor and everything it runs belong to the thread
// of the io_context it wraps. Copies of it (every handler and every
// resumption of a task holds one) share the queue through a plain count, not
// an atomic one.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace onesite::http {

class TurnExecutor {
 public:
  // At most this many functions, and about this long, per turn.
  static constexpr std::size_t kTurnFunctions = 64;
  static constexpr std::chrono::microseconds kTurnTime{500};

  // Functions the turns of this thread have run so far: a task that finds
  // the count changed across an await was suspended there and resumed by a
  // later turn.
  static std::uint64_t runsOnThread() noexcept { return runs_; }

  // A new queue of turns on `inner`, the executor of the thread's io_context.
  // (A factory: a constructor taking an any_io_executor would make the
  // conversion to one ambiguous.)
  static TurnExecutor over(const boost::asio::any_io_executor& inner) { return TurnExecutor(new State(inner)); }

  TurnExecutor(const TurnExecutor& other) noexcept : state_(other.state_) { ++state_->refs; }
  TurnExecutor(TurnExecutor&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  TurnExecutor& operator=(TurnExecutor other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~TurnExecutor() { release(state_); }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(state_->inner, boost::asio::execution::context_as<boost::asio::execution_context&>);
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  TurnExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    using Fn = std::decay_t<F>;
    boost::asio::recycling_allocator<Item<Fn>> alloc;
    Item<Fn>* item = alloc.allocate(1);
    ::new (static_cast<void*>(item)) Item<Fn>(std::forward<F>(f));
    state_->push(item);
    if (!state_->scheduled) schedule(state_);
  }

  friend bool operator==(const TurnExecutor& a, const TurnExecutor& b) noexcept { return a.state_ == b.state_; }
  friend bool operator!=(const TurnExecutor& a, const TurnExecutor& b) noexcept { return a.state_ != b.state_; }

 private:
  struct Node {
    Node* next = nullptr;
    void (*run)(Node*, bool invoke) = nullptr;  // frees the node; calls the function when asked to
  };

  template <class Fn>
  struct Item final : Node {
    template <class F>
    explicit Item(F&& f) : fn(std::forward<F>(f)) {
      run = &Item::complete;
    }
    static void complete(Node* n, bool invoke) {
      auto* self = static_cast<Item*>(n);
      // The memory goes back before the call, so the call can reuse it.
      Fn fn(std::move(self->fn));
      self->~Item();
      boost::asio::recycling_allocator<Item> alloc;
      alloc.deallocate(self, 1);
      if (invoke) std::move(fn)();
    }
    Fn fn;
  };

  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : inner(ex) {
      using Io = boost::asio::io_context::executor_type;
      using Tracked = boost::asio::io_context::basic_executor_type<std::allocator<void>, 4>;  // counts as work
      if (const Io* io = ex.target<Io>()) thread.emplace(*io);
      else if (const Tracked* t = ex.target<Tracked>()) thread.emplace(t->context().get_executor());
    }
    // Functions never run (the thread's io_context is being destroyed) are
    // destroyed with their coroutine frames.
    ~State() {
      while (Node* n = pop()) n->run(n, false);
    }
    void push(Node* n) {
      if (tail) tail->next = n;
      else head = n;
      tail = n;
    }
    Node* pop() {
      Node* n = head;
      if (n) {
        head = n->next;
        if (!head) tail = nullptr;
        n->next = nullptr;
      }
      return n;
    }

    boost::asio::any_io_executor inner;
    // The same thread's executor, unwrapped when it is an io_context's: a
    // turn is posted without going through the type-erased executor.
    std::optional<boost::asio::io_context::executor_type> thread;
    std::size_t refs = 1;  // executors, and the turn waiting in the thread's queue
    Node* head = nullptr;
    Node* tail = nullptr;
    bool scheduled = false;  // a turn waits in the thread's queue, or runs
  };

  static void release(State* state) {
    if (state && --state->refs == 0) delete state;
  }

  // The turn waiting in the thread's queue holds the state, so a connection
  // that ends meanwhile leaves it to the turn (or to the queue's destruction).
  class TurnRef {
   public:
    explicit TurnRef(State* state) noexcept : state_(state) { ++state_->refs; }
    TurnRef(TurnRef&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    TurnRef(const TurnRef& other) noexcept : state_(other.state_) { ++state_->refs; }
    TurnRef& operator=(const TurnRef&) = delete;
    ~TurnRef() { release(state_); }
    void operator()() const { turn(state_); }

   private:
    State* state_;
  };

  static void schedule(State* state) {
    state->scheduled = true;
    if (state->thread) boost::asio::post(*state->thread, TurnRef(state));
    else boost::asio::post(state->inner, TurnRef(state));
  }

  static void turn(State* state) {
    // Another turn is queued whatever way this one ends, if work is left.
    struct Next {
      State* state;
      ~Next() {
        if (state->head) schedule(state);
        else state->scheduled = false;
      }
    } next{state};
    // What becomes ready during the turn (a task that yields, say) waits
    // for the next one.
    // A turn of one function (the common case: a connection's writer or
    // pump alone) needs no clock; otherwise the time is taken before the
    // first runs.
    const Node* last = state->tail;
    std::chrono::steady_clock::time_point end{};
    for (std::size_t i = 0; i < kTurnFunctions; ++i) {
      Node* n = state->pop();
      if (!n) break;
      const bool wasLast = n == last;
      if (i == 0 && !wasLast) end = std::chrono::steady_clock::now() + kTurnTime;
      ++runs_;
      n->run(n, true);
      if (wasLast || std::chrono::steady_clock::now() >= end) break;
    }
  }

  explicit TurnExecutor(State* state) noexcept : state_(state) {}

  static inline thread_local std::uint64_t runs_ = 0;
  State* state_;
};

}  // namespace onesite::http
