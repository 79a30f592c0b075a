// A two-dimensional row-major array that owns its cells. The buffer is a
// vector of cell memory (see kept_memory.hpp) so that the Python layer can
// move it into a NumPy base object without copying.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/kept_memory.hpp"

namespace vardle {

template <typename T>
class Array2D {
 public:
  Array2D() = default;
  Array2D(std::size_t rows, std::size_t cols, T fill = T{})
      : rows_(rows), cols_(cols), data_(rows * cols, fill) {}
  Array2D(std::size_t rows, std::size_t cols, CellVector<T> data)
      : rows_(rows), cols_(cols), data_(std::move(data)) {}

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }

  T& operator()(std::size_t r, std::size_t c) { return data_[r * cols_ + c]; }
  const T& operator()(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }
  T* row(std::size_t r) { return data_.data() + r * cols_; }
  const T* row(std::size_t r) const { return data_.data() + r * cols_; }
  T* data() noexcept { return data_.data(); }
  const T* data() const noexcept { return data_.data(); }

  const CellVector<T>& values() const noexcept { return data_; }
  // Moves the buffer out; the array is left empty (0 x 0).
  CellVector<T> release() {
    rows_ = cols_ = 0;
    return std::move(data_);
  }

  bool operator==(const Array2D&) const = default;

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  CellVector<T> data_;
};

}  // namespace vardle
