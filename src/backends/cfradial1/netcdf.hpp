// Thin read-only access to netCDF files through libnetcdf: open and close,
// variables and attributes by name, whole-variable and index-range reads into
// typed lists. Nothing here knows about radar data.
//
// Every library call runs under netcdf_lock (one call at a time). Values come
// back exactly as the library converts them to the requested type: no fill
// masking, no scale or offset, no unit conversion. Library failures become
// Error::Netcdf "netcdf error(<status>): <nc_strerror text>"; a missing
// variable in a read is Error::MissingVariable; a missing or unusable
// attribute is simply absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/common/limits.hpp"
#include "error.hpp"
#include "platform/kept_memory.hpp"

namespace vardle::backends::cfradial1 {

// Every read is checked against common::kMaxArrayCells before anything is
// allocated: dimension lengths come from the file, and a netCDF-4 file can
// declare a dimension of any length without storing data for it (reads then
// return fill values).

// Upper bound on the byte length of one attribute value that is read.
inline constexpr std::size_t kMaxAttributeBytes = std::size_t{1} << 24;

// The attribute owner id of the global attributes.
inline constexpr int kGlobal = -1;  // NC_GLOBAL

// An open dataset. Owns the library's dataset id and closes it exactly once:
// explicitly through close(), or when the object goes away, on every path.
class NcFile {
 public:
  // Opens read-only (NC_NOWRITE). A path that holds a NUL byte is refused
  // with Error::Io before the library sees it (the library takes the path as
  // a NUL-terminated string and would silently open a different file), and
  // so is an empty path, with the system's "no such file" error (the library
  // would take it for a URL). A classic-format file whose header declares
  // more than the file holds fails with NC_ETRUNC before the library reads
  // it (see classic_header.hpp).
  [[nodiscard]] static Result<NcFile> open(std::string_view path);

  NcFile(NcFile&& other) noexcept : id_(other.id_) { other.id_ = -1; }
  NcFile& operator=(NcFile&& other) noexcept;
  NcFile(const NcFile&) = delete;
  NcFile& operator=(const NcFile&) = delete;
  ~NcFile() { close(); }

  // nc_close; its status is ignored. A closed file stays closed.
  void close() noexcept;
  int id() const noexcept { return id_; }
  bool is_open() const noexcept { return id_ >= 0; }

 private:
  explicit NcFile(int id) : id_(id) {}
  int id_ = -1;
};

// A variable of the root group.
struct NcVariable {
  std::string name;
  int id = -1;
  int type = 0;                     // the external nc_type
  std::vector<std::size_t> shape;   // current length of each dimension, in order
  std::vector<int> dimension_ids;   // the library's id of each dimension, in order
  std::size_t rank() const noexcept { return shape.size(); }
};

// The library's description of a status code.
std::string nc_status_text(int status);
// Error::Netcdf for a library status.
Error netcdf_error(int status);

// Absent when the variable does not exist or cannot be described.
std::optional<NcVariable> find_variable(const NcFile& file, std::string_view name);

// The id of a dimension of the root group; absent when there is none of
// that name.
std::optional<int> find_dimension(const NcFile& file, std::string_view name);
// The name of a dimension, "?" when the library cannot give it.
std::string dimension_name(const NcFile& file, int dimension_id);

// The root group's variable names in the library's order, up to (not
// including) the first name that cannot be had as UTF-8 text.
std::vector<std::string> list_variables(const NcFile& file);

// Text of an attribute of the file (owner kGlobal) or of a variable: NC_CHAR
// text (without trailing NUL padding), a single NC_STRING, several NC_UBYTE
// read as UTF-8 (invalid sequences replaced by U+FFFD), a single NC_UBYTE as
// its decimal digits. Any other type or count, a missing attribute or a
// library failure gives absent.
std::optional<std::string> text_attribute(const NcFile& file, int owner, std::string_view name);
// A single NC_FLOAT value; absent for every other type or count.
std::optional<float> f32_attribute(const NcFile& file, int owner, std::string_view name);
// Every value of a numeric attribute of any numeric type, converted to f64;
// absent for text, strings, an empty attribute or a library failure.
std::optional<std::vector<double>> f64_attribute_values(const NcFile& file, int owner,
                                                        std::string_view name);

// Whole-variable reads in row-major order (a variable without dimensions
// yields its single value).
[[nodiscard]] Result<std::vector<int32_t>> read_all_i32(const NcFile& file, std::string_view name);
[[nodiscard]] Result<std::vector<double>> read_all_f64(const NcFile& file, std::string_view name);
[[nodiscard]] Result<std::vector<float>> read_all_f32(const NcFile& file, std::string_view name);
// The same for a variable already found.
[[nodiscard]] Result<std::vector<double>> read_all_f64(const NcFile& file, const NcVariable& var);

// The first value of a one-dimensional variable, or the single value of a
// variable without dimensions (a fixed platform stores its position as
// scalars). Any other rank fails with "indices does not match in length with
// the variable"; an empty dimension with "No elements returned".
[[nodiscard]] Result<double> read_first_f64(const NcFile& file, std::string_view name);
[[nodiscard]] Result<int32_t> read_first_i32(const NcFile& file, std::string_view name);

// One text per entry of the first dimension: for an NC_STRING variable of
// one dimension each string (UTF-8, invalid sequences replaced); for a
// character variable of two dimensions each row with trailing NULs and
// blanks removed. An entry that cannot be read as text is "unknown"; a
// variable without dimensions gives an empty list.
[[nodiscard]] Result<std::vector<std::string>> read_string_entries(const NcFile& file,
                                                                   std::string_view name);

// The text of a character variable without dimensions or of one dimension
// (trailing NULs and blanks removed), or of an NC_STRING variable holding a
// single string; absent for anything else, a missing variable included.
std::optional<std::string> read_text_variable(const NcFile& file, std::string_view name);

// Rays first..last (inclusive) of the first dimension and gates 0..gates-1 of
// the second, row-major, converted by the library to f32 or f64.
[[nodiscard]] Result<CellVector<float>> read_f32_block(const NcFile& file, const NcVariable& var,
                                                       std::size_t first, std::size_t last,
                                                       std::size_t gates);
[[nodiscard]] Result<std::vector<double>> read_f64_block(const NcFile& file,
                                                         const NcVariable& var, std::size_t first,
                                                         std::size_t last, std::size_t gates);

// The text without its trailing NUL and blank characters.
std::string_view trim_trailing_nul_blank(std::string_view text);

}  // namespace vardle::backends::cfradial1
