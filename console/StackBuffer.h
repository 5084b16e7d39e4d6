// Bytes received from the server and not yet processed: replies may arrive split over any
// number of reads, and several may come in one read, so the console keeps them here until a
// whole message is present.
// Owned by value by the monitor session; used on the window's thread only. It knows nothing
// about messages: ProcessReplies decides what a complete message is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class StackBuffer {
public:
    // Adds n bytes after the unread ones. Already-read bytes are dropped on every append, so
    // the buffer never holds more than the unread bytes plus the latest read.
    void Append(const std::uint8_t* bytes, std::size_t n);
    // False when fewer than n bytes are unread (nothing changes then).
    bool Consume(std::size_t n);
    // First unread byte; nullptr before the first append.
    const std::uint8_t* Peek() const { return hasStorage_ ? storage_.data() + readPosition_ : nullptr; }
    std::size_t Count() const { return storage_.size() - readPosition_; }
    bool HasStorage() const { return hasStorage_; }
    // Discards everything unread; the storage is kept for the next append.
    void DropAll() { readPosition_ = storage_.size(); }

private:
    std::vector<std::uint8_t> storage_;
    std::size_t readPosition_ = 0;
    bool hasStorage_ = false;
};
