// A double-ended queue readable by position that keeps its slots: appending copies into a slot
// left by an earlier element, so elements that own memory (a motion sample's vectors) reuse it
// instead of allocating anew. Only growth past every slot so far allocates.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

template <class T> class SampleQueue {
public:
    template <class Queue, class Value> class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Value *;
        using reference = Value &;

        Iterator() = default;
        Iterator(Queue *queue, difference_type index) : fQueue(queue), fIndex(index) {}

        reference operator*() const { return (*fQueue)[static_cast<size_t>(fIndex)]; }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }
        Iterator &operator++() { return *this += 1; }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        Iterator &operator--() { return *this -= 1; }
        Iterator operator--(int) {
            Iterator before = *this;
            --*this;
            return before;
        }
        Iterator &operator+=(difference_type n) {
            fIndex += n;
            return *this;
        }
        Iterator &operator-=(difference_type n) { return *this += -n; }
        friend Iterator operator+(Iterator i, difference_type n) { return i += n; }
        friend Iterator operator+(difference_type n, Iterator i) { return i += n; }
        friend Iterator operator-(Iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const Iterator &a, const Iterator &b) { return a.fIndex - b.fIndex; }
        friend bool operator==(const Iterator &a, const Iterator &b) { return a.fIndex == b.fIndex; }
        friend auto operator<=>(const Iterator &a, const Iterator &b) { return a.fIndex <=> b.fIndex; }

    private:
        Queue *fQueue = nullptr;
        difference_type fIndex = 0;
    };
    using iterator = Iterator<SampleQueue, T>;
    using const_iterator = Iterator<const SampleQueue, const T>;

    size_t size() const { return fCount; }
    bool empty() const { return fCount == 0; }
    T &operator[](size_t i) { return fSlots[slot(i)]; }
    const T &operator[](size_t i) const { return fSlots[slot(i)]; }
    T &front() { return (*this)[0]; }
    const T &front() const { return (*this)[0]; }
    T &back() { return (*this)[fCount - 1]; }
    const T &back() const { return (*this)[fCount - 1]; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, static_cast<std::ptrdiff_t>(fCount)}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, static_cast<std::ptrdiff_t>(fCount)}; }

    void push_back(const T &value) {
        if (fCount == fSlots.size()) {
            grow();
        }
        fSlots[slot(fCount)] = value;
        ++fCount;
    }
    // The slot keeps its element, to be overwritten by a later push_back.
    void pop_front() {
        fHead = slot(1);
        --fCount;
    }
    void clear() {
        fHead = 0;
        fCount = 0;
    }

private:
    size_t slot(size_t i) const {
        const size_t s = fHead + i;
        return s < fSlots.size() ? s : s - fSlots.size();
    }
    // The elements in order at the front of a larger store; the old slots follow as spares.
    void grow() {
        std::vector<T> slots;
        slots.reserve(fSlots.empty() ? 16 : 2 * fSlots.size());
        for (size_t i = 0; i < fSlots.size(); ++i) {
            slots.push_back(std::move(fSlots[slot(i)]));
        }
        slots.resize(slots.capacity());
        fSlots = std::move(slots);
        fHead = 0;
    }

    std::vector<T> fSlots;
    size_t fHead = 0;
    size_t fCount = 0;
};
