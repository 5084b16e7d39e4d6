#include "socket/TThread.h"

#include <pthread.h>

#include <cstring>

#include "socket/EventLoop.h"

namespace quarnet {

TThread::TThread(bool /*CreateSuspended*/) {}

TThread::~TThread() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // deleted from its own Execute: nobody can join it
        return;
    }
    Terminate();
    thread_.join();
}

void TThread::Resume() {
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { body(); });
}

void TThread::body() {
    try {
        Execute();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        fatal_ = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        terminateLoop_ = nullptr;  // the loop may die with the thread
    }
    finished_ = true;
}

void TThread::Terminate() {
    terminated_ = true;
    {
        // Either the running thread registered its loop before this, and is woken here, or it
        // registers it later and sees the flag before it waits.
        std::lock_guard<std::mutex> lock(mutex_);
        if (terminateLoop_ != nullptr) terminateLoop_->wakeup();
    }
    TerminateHook();
}

void TThread::WaitFor() {
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
}

std::exception_ptr TThread::FatalException() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fatal_;
}

void TThread::SetTerminateLoop(EventLoop* loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    terminateLoop_ = loop;
}

void TThread::SetDebugName(const char* name) {
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);  // the kernel keeps 15 bytes
    ::pthread_setname_np(::pthread_self(), shortName);
}

}  // namespace quarnet
