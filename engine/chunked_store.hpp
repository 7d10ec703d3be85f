#pragma once
// Storage that grows by chunks of about a mebibyte: appending never moves what is stored, so a run that stores
// gigabytes never stalls on a reallocation that copies them (a stall that Ctrl-C would have to wait out).
#include <algorithm>
#include <cstddef>
#include <vector>

namespace dsed {

template <class T>
class ChunkedStore {
public:
    // Rows of `width` values each (width 0 counts as 1), set before the first append; a row never straddles two
    // chunks, so row(i) points at width contiguous values.
    void set_width(std::size_t width) {
        width_ = std::max<std::size_t>(width, 1);
        chunk_ = std::max<std::size_t>(1, kChunkBytes / (width_ * sizeof(T))) * width_;
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    void push_back(const T& v) { append(&v, 1); }
    // Appends n values (a whole number of rows).
    void append(const T* values, std::size_t n) {
        if (n == 0) return;
        if (chunks_.empty() || chunks_.back().size() + n > chunk_) {
            chunks_.emplace_back();
            chunks_.back().reserve(chunk_);
        }
        chunks_.back().insert(chunks_.back().end(), values, values + n);
        size_ += n;
    }

    // Every chunk but the last is full, so value i lies in chunk i / chunk_.
    const T& operator[](std::size_t i) const { return chunks_[i / chunk_][i % chunk_]; }
    const T& back() const { return chunks_.back().back(); }
    const T* row(std::size_t r) const { return &(*this)[r * width_]; }

    // f(pointer, count) over the chunks in order.
    template <class F>
    void for_each_chunk(F&& f) const {
        for (const std::vector<T>& c : chunks_) f(c.data(), c.size());
    }
    // Frees the chunks that hold only values before value i; those values are not to be read again.
    void drop_before(std::size_t i) {
        for (; dropped_ < chunks_.size() && (dropped_ + 1) * chunk_ <= i; ++dropped_)
            std::vector<T>().swap(chunks_[dropped_]);
    }
    // f(pointer, count) over the chunks in order, each freed once f has returned; the store is then empty.
    template <class F>
    void drain(F&& f) {
        for (; dropped_ < chunks_.size(); ++dropped_) {
            f(chunks_[dropped_].data(), chunks_[dropped_].size());
            std::vector<T>().swap(chunks_[dropped_]);
        }
        *this = ChunkedStore();
    }
    std::vector<T> to_vector() const {
        std::vector<T> out;
        out.reserve(size_);
        for (const std::vector<T>& c : chunks_) out.insert(out.end(), c.begin(), c.end());
        return out;
    }

private:
    static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
    std::size_t width_ = 1;
    std::size_t chunk_ = std::max<std::size_t>(1, kChunkBytes / sizeof(T));
    std::size_t size_ = 0;
    std::size_t dropped_ = 0;  // chunks_[0 .. dropped_) are freed
    std::vector<std::vector<T>> chunks_;
};

}  // namespace dsed
