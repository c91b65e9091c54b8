#pragma once
// Reads typed values off a fuzzer's input; past the end every read gives zeros.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t Left() const { return size_ - pos_; }
    bool Empty() const { return pos_ >= size_; }

    template <typename T>
    T Take()
    {
        T value{};
        const std::size_t n = sizeof(T) < Left() ? sizeof(T) : Left();
        std::memcpy(&value, data_ + pos_, n);
        pos_ += n;
        return value;
    }
    std::uint8_t Byte() { return Take<std::uint8_t>(); }
    // Up to max bytes, the length chosen by the input.
    std::string Bytes(std::size_t max)
    {
        std::size_t n = Byte();
        if (n > max)
            n = max;
        if (n > Left())
            n = Left();
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }
    std::string Rest()
    {
        std::string s(reinterpret_cast<const char*>(data_ + pos_), Left());
        pos_ = size_;
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};
