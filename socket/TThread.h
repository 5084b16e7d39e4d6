// A thread object in the shape the server's owners expect: construct suspended, Resume,
// Terminate, WaitFor, delete. Owner: the thread that constructs it, which alone calls Resume,
// WaitFor and the destructor; Terminate and Terminated may be called from any thread. It never
// frees itself (no free-on-terminate), and it knows nothing of what Execute does.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace quarnet {

class EventLoop;

class TThread {
public:
    // The new thread runs Execute() from Resume() on. A C++ base class cannot start a thread
    // that calls the derived Execute() before the derived constructor has finished, so a thread
    // created with CreateSuspended false still waits for Resume() as well.
    explicit TThread(bool CreateSuspended);
    // Stops a thread still running (Terminate, WaitFor). A derived class whose Execute uses its
    // own members should stop the thread in its own destructor, before they are destroyed.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Resume();                 // starts the thread once; later calls do nothing
    void Terminate();              // sets the flag, wakes the registered loop, calls TerminateHook()
    bool Terminated() const { return terminated_.load(); }
    void WaitFor();                // until Execute has returned; at once if never started
    bool Finished() const { return finished_.load(); }
    // An exception that escaped Execute (the thread ends; the process goes on); null if none.
    std::exception_ptr FatalException() const;

    // Names the calling thread for debuggers and top (at most 15 bytes are kept).
    static void SetDebugName(const char* name);

protected:
    virtual void Execute() = 0;
    // Called by Terminate() on the terminating thread, after the registered loop was woken.
    virtual void TerminateHook() {}
    // The loop that Terminate() must wake at once, so a stop never waits for a tick. Register it
    // from Execute(), and register nullptr before that loop is destroyed.
    void SetTerminateLoop(EventLoop* loop);

private:
    void body();

    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex mutex_;
    EventLoop* terminateLoop_ = nullptr;
    std::exception_ptr fatal_;
    bool started_ = false;
};

}  // namespace quarnet
