#include "StackBuffer.h"

#include <cstring>

void StackBuffer::Append(const std::uint8_t* bytes, std::size_t n) {
    // Compacting moves only the unread bytes; the vector's own growth keeps a large reply that
    // arrives in many reads from being copied again on every read.
    if (readPosition_ > 0) {
        const std::size_t unread = Count();
        if (unread > 0) std::memmove(storage_.data(), storage_.data() + readPosition_, unread);
        storage_.resize(unread);
        readPosition_ = 0;
    }
    if (n > 0) storage_.insert(storage_.end(), bytes, bytes + n);
    hasStorage_ = true;
}

bool StackBuffer::Consume(std::size_t n) {
    if (!hasStorage_ || Count() < n) return false;
    readPosition_ += n;
    return true;
}
