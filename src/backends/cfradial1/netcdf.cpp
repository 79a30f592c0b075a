/*
 * Wraps the netCDF C library for reading: opening and closing files, looking up variables and
 * dimensions, reading attributes as text or numbers, and reading whole variables, first elements,
 * string entries and two-dimensional ray-by-gate blocks. Every library call is made inside
 * nc_locked, so calls from different threads are serialized around the library. All numeric and
 * character reads go through make_hyperslab, which checks a request against the variable's shape
 * and caps its total cell count at common::kMaxArrayCells before any buffer is allocated.
 * read_values then calls the get_vars overload for the element type. NcFile owns one library id
 * and gives it back on close or move assignment.
 */
#include "backends/cfradial1/netcdf.hpp"

#include <netcdf.h>

#include <cerrno>

#include <fmt/format.h>

#include "backends/cfradial1/classic_header.hpp"
#include "backends/cfradial1/netcdf_lock.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace vardle::backends::cfradial1 {

namespace {

// Lets callers pass kGlobal as the owner of a global attribute straight through to the nc_*_att
// calls below.
static_assert(kGlobal == NC_GLOBAL);

// One entry of an index request: an index is a range of count 1.
struct IndexRange {
  std::size_t start;
  std::size_t count;
};

// Errors found by this layer's own checks carry NC_NOERR as their status, because no library call
// failed.
Error netcdf_text_error(std::string text) { return Error::netcdf(NC_NOERR, std::move(text)); }

Error indices_mismatch() {
  return netcdf_text_error("indices does not match in length with the variable");
}

// Raised before allocating, so an oversized request never reaches memory allocation.
Error too_large(const NcVariable& var) {
  return Error::invalid_format(fmt::format("variable {} holds more than {} values, too many to read",
                                           var.name, common::kMaxArrayCells));
}

// nc_get_vars_* by element type.
int get_vars(int nc, int var, const size_t* s, const size_t* c, const ptrdiff_t* st, int* out) {
  return nc_get_vars_int(nc, var, s, c, st, out);
}
int get_vars(int nc, int var, const size_t* s, const size_t* c, const ptrdiff_t* st, double* out) {
  return nc_get_vars_double(nc, var, s, c, st, out);
}
int get_vars(int nc, int var, const size_t* s, const size_t* c, const ptrdiff_t* st, float* out) {
  return nc_get_vars_float(nc, var, s, c, st, out);
}
// Character variables are read as raw bytes; trimming and UTF-8 handling happen in the callers.
int get_vars(int nc, int var, const size_t* s, const size_t* c, const ptrdiff_t* st, char* out) {
  return nc_get_vars_text(nc, var, s, c, st, out);
}

// The start/count vectors of a request, checked against the variable: one
// entry per dimension, each inside its dimension, and a total that fits the
// read limit. `request` null means all of every dimension.
struct Hyperslab {
  std::vector<std::size_t> start, count;
  // Stride is always one: every read here takes a contiguous block of each dimension.
  std::vector<ptrdiff_t> stride;
  // Starts at 1 so a variable without dimensions yields one value.
  std::size_t total = 1;
};

// For example, shape {360, 1000} with request {{10, 5}, {0, 1000}} gives start {10, 0}, count {5,
// 1000} and total 5000.
Result<Hyperslab> make_hyperslab(const NcVariable& var, const std::vector<IndexRange>* request) {
  Hyperslab h;
  const std::size_t rank = var.rank();
  if (request && request->size() != rank) return indices_mismatch();
  h.start.resize(rank);
  h.count.resize(rank);
  h.stride.assign(rank, 1);
  for (std::size_t d = 0; d < rank; ++d) {
    const IndexRange r = request ? (*request)[d] : IndexRange{0, var.shape[d]};
    // The library refuses these too; checking here keeps every read inside
    // the lengths this layer has seen, whatever the file's back end does.
    if (r.start > var.shape[d]) return netcdf_error(NC_EINVALCOORDS);
    // The subtraction cannot wrap because start was already checked to be at most the length; with
    // length 360, start 358 and count 5 fail here since 5 > 2, while start 360 with count 0
    // passes.
    if (r.count > var.shape[d] - r.start) return netcdf_error(NC_EEDGE);
    h.start[d] = r.start;
    h.count[d] = r.count;
  }
  for (std::size_t c : h.count) {
    // Checks before multiplying so the product cannot overflow; a zero count skips the check and
    // makes the total 0.
    if (c != 0 && h.total > common::kMaxArrayCells / c) return too_large(var);
    h.total *= c;
  }
  if (h.total > common::kMaxArrayCells) return too_large(var);
  return h;
}

// Into a std::vector<T>, or into any vector of T (a grid's cells).
template <typename T, typename Out = std::vector<T>>
Result<Out> read_values(const NcFile& file, const NcVariable& var,
                        const std::vector<IndexRange>* request) {
  VARDLE_TRY(Hyperslab h, make_hyperslab(var, request));
  // Allocated only after the size limit has passed.
  Out out(h.total);
  // An empty request returns without calling the library, so out.data() is never handed over for a
  // zero-length buffer.
  if (h.total == 0) return out;
  // A variable without dimensions ignores start, count and stride, but the
  // library still expects valid pointers.
  static constexpr std::size_t kScalarIndex[1] = {0}, kScalarCount[1] = {1};
  static constexpr ptrdiff_t kScalarStride[1] = {1};
  // Only a rank-0 variable has an empty start vector.
  const bool scalar = h.start.empty();
  const int status = nc_locked([&] {
    return get_vars(file.id(), var.id, scalar ? kScalarIndex : h.start.data(),
                    scalar ? kScalarCount : h.count.data(),
                    scalar ? kScalarStride : h.stride.data(), out.data());
  });
  if (status != NC_NOERR) return netcdf_error(status);
  return out;
}

// Gives a missing-variable error, distinct from a library failure, when the name is not found.
Result<NcVariable> require_variable(const NcFile& file, std::string_view name) {
  auto var = find_variable(file, name);
  if (!var) return Error::missing_variable(std::string(name));
  return std::move(*var);
}

template <typename T>
Result<std::vector<T>> read_all(const NcFile& file, std::string_view name) {
  VARDLE_TRY(NcVariable var, require_variable(file, name));
  return read_values<T>(file, var, nullptr);
}

template <typename T>
Result<T> read_first(const NcFile& file, std::string_view name) {
  VARDLE_TRY(NcVariable var, require_variable(file, name));
  // The request has a single entry, so it fits only a rank-1 variable; a variable of rank 2 or
  // more fails in make_hyperslab with the indices mismatch error.
  std::vector<IndexRange> first_only{{0, 1}};
  const std::vector<IndexRange>* request = &first_only;
  if (var.rank() == 0) {
    request = nullptr;  // the single value of a scalar
  } else if (var.rank() == 1 && var.shape[0] == 0) {
    return netcdf_text_error("No elements returned");
  }
  VARDLE_TRY(std::vector<T> values, read_values<T>(file, var, request));
  if (values.empty()) return netcdf_text_error("No elements returned");
  if (values.size() > 1) return netcdf_text_error("Too many elements returned");
  return values[0];
}

// Type and length of an attribute, absent when it is missing or the library
// cannot describe it.
struct AttributeInfo {
  nc_type type;
  std::size_t length;
};

std::optional<AttributeInfo> attribute_info(const NcFile& file, int owner, std::string_view name) {
  // A name containing NUL would be cut short by c_str() and would name a different attribute.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string cname(name);
  int attid = 0;
  if (nc_locked([&] { return nc_inq_attid(file.id(), owner, cname.c_str(), &attid); }) != NC_NOERR)
    return std::nullopt;
  AttributeInfo info{};
  if (nc_locked([&] { return nc_inq_atttype(file.id(), owner, cname.c_str(), &info.type); }) !=
      NC_NOERR)
    return std::nullopt;
  if (nc_locked([&] { return nc_inq_attlen(file.id(), owner, cname.c_str(), &info.length); }) !=
      NC_NOERR)
    return std::nullopt;
  return info;
}

// The types nc_get_att_double can convert to double; NC_CHAR and NC_STRING are excluded.
bool is_numeric_type(nc_type t) {
  switch (t) {
    case NC_BYTE: case NC_UBYTE: case NC_SHORT: case NC_USHORT: case NC_INT: case NC_UINT:
    case NC_INT64: case NC_UINT64: case NC_FLOAT: case NC_DOUBLE:
      return true;
    default:
      return false;
  }
}

// Owns the library-allocated strings of one nc_get_*_string call and gives
// them back with nc_free_string. Reports whether the release succeeded.
bool free_strings(std::vector<char*>& strings) {
  // The vector is cleared after release, so a second call on it does nothing and reports success.
  if (strings.empty()) return true;
  const int status = nc_locked([&] { return nc_free_string(strings.size(), strings.data()); });
  strings.clear();
  return status == NC_NOERR;
}

}  // namespace

// ---------------------------------------------------------------- text

std::string_view trim_trailing_nul_blank(std::string_view text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// ---------------------------------------------------------------- files

std::string nc_status_text(int status) {
  // nc_strerror is called under the lock; a null result becomes empty text.
  return nc_locked([&] {
    const char* text = nc_strerror(status);
    return std::string(text ? text : "");
  });
}

Error netcdf_error(int status) {
  return Error::netcdf(status, fmt::format("netcdf error({}): {}", status, nc_status_text(status)));
}

Result<NcFile> NcFile::open(std::string_view path) {
  // A path with an embedded NUL would open a different, shorter path through c_str().
  if (path.find('\0') != std::string_view::npos) return Error::io_message(std::string(kNulInPath));
  // libnetcdf takes an empty path for a URL ("Malformed URL"); the system
  // names no file by it, and the answer is the one every whole-file reader
  // gives for it.
  if (path.empty()) return Error::io_errno(ENOENT);
  // libnetcdf trusts the counts of a classic header; one that declares more
  // than its file holds is refused before it can make the library allocate
  // without bound or overrun a table.
  if (check_classic_header(path) == ClassicHeader::PastEnd) return netcdf_error(NC_ETRUNC);
  const std::string cpath(path);
  int id = -1;
  // Opened read-only; the id is only wrapped in an NcFile once the open succeeds.
  const int status = nc_locked([&] { return nc_open(cpath.c_str(), NC_NOWRITE, &id); });
  if (status != NC_NOERR) return netcdf_error(status);
  return NcFile(id);
}

// Closes this object's own file first; the self-check keeps a self-move from closing the file it
// is about to keep.
NcFile& NcFile::operator=(NcFile&& other) noexcept {
  if (this != &other) {
    close();
    id_ = other.id_;
    other.id_ = -1;
  }
  return *this;
}

void NcFile::close() noexcept {
  if (id_ < 0) return;
  const int id = id_;
  // The id is cleared before nc_close, so the object counts as closed even if the library reports
  // a failure, whose status is not checked here.
  id_ = -1;
  nc_locked([&] { return nc_close(id); });
}

// ---------------------------------------------------------------- variables

std::optional<NcVariable> find_variable(const NcFile& file, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  NcVariable var;
  var.name = std::string(name);
  const int nc = file.id();
  if (nc_locked([&] { return nc_inq_varid(nc, var.name.c_str(), &var.id); }) != NC_NOERR)
    return std::nullopt;
  int ndims = 0;
  // A dimension count outside 0..NC_MAX_VAR_DIMS is refused before it sizes the id vector.
  if (nc_locked([&] { return nc_inq_varndims(nc, var.id, &ndims); }) != NC_NOERR || ndims < 0 ||
      ndims > NC_MAX_VAR_DIMS)
    return std::nullopt;
  std::vector<int> dimids(static_cast<std::size_t>(ndims));
  if (ndims > 0 &&
      nc_locked([&] { return nc_inq_vardimid(nc, var.id, dimids.data()); }) != NC_NOERR)
    return std::nullopt;
  var.shape.resize(dimids.size());
  for (std::size_t d = 0; d < dimids.size(); ++d) {
    // Each dimension's length is its current length in the file, which becomes the variable's
    // shape.
    if (nc_locked([&] { return nc_inq_dimlen(nc, dimids[d], &var.shape[d]); }) != NC_NOERR)
      return std::nullopt;
  }
  nc_type type = NC_NAT;
  if (nc_locked([&] { return nc_inq_vartype(nc, var.id, &type); }) != NC_NOERR) return std::nullopt;
  var.type = type;
  var.dimension_ids = std::move(dimids);
  return var;
}

std::optional<int> find_dimension(const NcFile& file, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string cname(name);
  int id = -1;
  if (nc_locked([&] { return nc_inq_dimid(file.id(), cname.c_str(), &id); }) != NC_NOERR)
    return std::nullopt;
  return id;
}

std::string dimension_name(const NcFile& file, int dimension_id) {
  // Zero-filled with room for NC_MAX_NAME plus a terminator, so the name is always NUL-terminated.
  char buf[NC_MAX_NAME + 1] = {};
  if (nc_locked([&] { return nc_inq_dimname(file.id(), dimension_id, buf); }) != NC_NOERR)
    return "?";
  return utf8_lossy(buf);
}

std::vector<std::string> list_variables(const NcFile& file) {
  std::vector<std::string> names;
  int count = 0;
  // The first call only counts the variables; the second fills the ids.
  if (nc_locked([&] { return nc_inq_varids(file.id(), &count, nullptr); }) != NC_NOERR || count <= 0)
    return names;
  std::vector<int> ids(static_cast<std::size_t>(count));
  if (nc_locked([&] { return nc_inq_varids(file.id(), &count, ids.data()); }) != NC_NOERR)
    return names;
  // Keeps only as many ids as the second call reported, if that count is smaller.
  ids.resize(std::min(ids.size(), static_cast<std::size_t>(count)));
  names.reserve(ids.size());
  for (int id : ids) {
    char buf[NC_MAX_NAME + 1] = {};
    // Stops at the first name that cannot be read or is not valid UTF-8, keeping the names before
    // it.
    if (nc_locked([&] { return nc_inq_varname(file.id(), id, buf); }) != NC_NOERR) break;
    std::string name(buf);
    if (!utf8_valid(name)) break;
    names.push_back(std::move(name));
  }
  return names;
}

// ---------------------------------------------------------------- attributes

std::optional<std::string> text_attribute(const NcFile& file, int owner, std::string_view name) {
  const auto info = attribute_info(file, owner, name);
  // Longer attributes are refused before any buffer is sized from their length.
  if (!info || info->length > kMaxAttributeBytes) return std::nullopt;
  const std::string cname(name);
  const int nc = file.id();
  switch (info->type) {
    case NC_CHAR: {
      std::string text(info->length, '\0');
      if (info->length > 0 &&
          nc_locked([&] { return nc_get_att_text(nc, owner, cname.c_str(), text.data()); }) !=
              NC_NOERR)
        return std::nullopt;
      // Writers terminate or pad character attributes with NULs (an empty
      // text is commonly stored as one NUL); the padding is not text.
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return utf8_lossy(text);
    }
    case NC_STRING: {
      // Only a single string is accepted; arrays of strings are not joined.
      if (info->length != 1) return std::nullopt;
      std::vector<char*> value(1, nullptr);
      if (nc_locked([&] { return nc_get_att_string(nc, owner, cname.c_str(), value.data()); }) !=
          NC_NOERR)
        return std::nullopt;
      std::string text = value[0] ? utf8_lossy(value[0]) : std::string();
      // The text is copied before the strings are given back, so a failed release does not affect
      // the result.
      free_strings(value);
      return text;
    }
    case NC_UBYTE: {
      if (info->length == 0) return std::nullopt;
      std::vector<unsigned char> bytes(info->length);
      if (nc_locked([&] { return nc_get_att_uchar(nc, owner, cname.c_str(), bytes.data()); }) !=
          NC_NOERR)
        return std::nullopt;
      // A single unsigned byte is given as its decimal number, e.g. 5 gives "5"; longer arrays are
      // read as bytes of text.
      if (bytes.size() == 1) return std::to_string(static_cast<unsigned>(bytes[0]));
      return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    default:
      return std::nullopt;
  }
}

std::optional<float> f32_attribute(const NcFile& file, int owner, std::string_view name) {
  const auto info = attribute_info(file, owner, name);
  // Only a scalar of exactly float type is accepted; double or integer attributes give nothing
  // here.
  if (!info || info->type != NC_FLOAT || info->length != 1) return std::nullopt;
  const std::string cname(name);
  float value = 0;
  if (nc_locked([&] { return nc_get_att_float(file.id(), owner, cname.c_str(), &value); }) !=
      NC_NOERR)
    return std::nullopt;
  return value;
}

std::optional<std::vector<double>> f64_attribute_values(const NcFile& file, int owner,
                                                        std::string_view name) {
  const auto info = attribute_info(file, owner, name);
  // Bounds the number of values so the double buffer never exceeds kMaxAttributeBytes bytes.
  if (!info || !is_numeric_type(info->type) || info->length == 0 ||
      info->length > kMaxAttributeBytes / sizeof(double))
    return std::nullopt;
  const std::string cname(name);
  std::vector<double> values(info->length);
  if (nc_locked([&] { return nc_get_att_double(file.id(), owner, cname.c_str(), values.data()); }) !=
      NC_NOERR)
    return std::nullopt;
  return values;
}

// ---------------------------------------------------------------- reads

static_assert(sizeof(int) == sizeof(int32_t));
// Goes through the int overload of get_vars, which the size assertion above ties to int32_t.
Result<std::vector<int32_t>> read_all_i32(const NcFile& file, std::string_view name) {
  return read_all<int32_t>(file, name);
}
Result<std::vector<double>> read_all_f64(const NcFile& file, std::string_view name) {
  return read_all<double>(file, name);
}
Result<std::vector<float>> read_all_f32(const NcFile& file, std::string_view name) {
  return read_all<float>(file, name);
}
// Skips the name lookup for a variable the caller already found.
Result<std::vector<double>> read_all_f64(const NcFile& file, const NcVariable& var) {
  return read_values<double>(file, var, nullptr);
}
Result<double> read_first_f64(const NcFile& file, std::string_view name) {
  return read_first<double>(file, name);
}
Result<int32_t> read_first_i32(const NcFile& file, std::string_view name) {
  return read_first<int32_t>(file, name);
}

Result<std::vector<std::string>> read_string_entries(const NcFile& file, std::string_view name) {
  VARDLE_TRY(NcVariable var, require_variable(file, name));
  std::vector<std::string> entries;
  // A scalar variable has no entries.
  if (var.rank() == 0) return entries;
  const std::size_t n = var.shape[0];
  if (n > common::kMaxArrayCells) return too_large(var);
  // Every later failure returns these n placeholders, so callers still get one entry per index.
  entries.assign(n, "unknown");
  if (n == 0) return entries;

  if (var.type == NC_CHAR && var.rank() == 2) {
    // Fixed-width character rows, one per entry, padded with NULs or blanks.
    auto chars = read_values<char>(file, var, nullptr);
    if (!chars.ok()) return entries;
    const std::size_t width = var.shape[1];
    const std::string_view all(chars.value().data(), chars.value().size());
    for (std::size_t j = 0; j < n; ++j)
      entries[j] = utf8_lossy(trim_trailing_nul_blank(all.substr(j * width, width)));
    return entries;
  }
  // Any other type or rank keeps the placeholders.
  if (var.type != NC_STRING || var.rank() != 1) return entries;

  std::vector<char*> strings(n, nullptr);
  const std::size_t start = 0, count = n;
  const ptrdiff_t stride = 1;
  if (nc_locked([&] {
        return nc_get_vars_string(file.id(), var.id, &start, &count, &stride, strings.data());
      }) != NC_NOERR)
    return entries;
  std::vector<std::string> texts(n);
  for (std::size_t j = 0; j < n; ++j)
    if (strings[j]) texts[j] = utf8_lossy(strings[j]);
  // If the library strings cannot be given back, the placeholders are returned instead of the
  // texts.
  if (!free_strings(strings)) return entries;  // the strings could not be given back
  return texts;
}

std::optional<std::string> read_text_variable(const NcFile& file, std::string_view name) {
  auto var = find_variable(file, name);
  if (!var) return std::nullopt;
  // A character variable of rank 0 or 1 is read whole as one text; higher ranks give nothing.
  if (var->type == NC_CHAR && var->rank() <= 1) {
    auto chars = read_values<char>(file, *var, nullptr);
    if (!chars.ok()) return std::nullopt;
    const std::string_view text(chars.value().data(), chars.value().size());
    return utf8_lossy(trim_trailing_nul_blank(text));
  }
  // A string variable counts as text only if it holds exactly one value.
  if (var->type == NC_STRING && (var->rank() == 0 || (var->rank() == 1 && var->shape[0] == 1))) {
    std::vector<char*> value(1, nullptr);
    const std::size_t zero = 0, one = 1;
    const ptrdiff_t stride = 1;
    // start, count and stride are ignored for a variable without dimensions.
    const int status = nc_locked([&] {
      return nc_get_vars_string(file.id(), var->id, &zero, &one, &stride, value.data());
    });
    if (status != NC_NOERR) return std::nullopt;
    // Trailing NULs and blanks are trimmed here as in the character case.
    std::string text = value[0] ? utf8_lossy(trim_trailing_nul_blank(value[0])) : std::string();
    if (!free_strings(value)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

namespace {
template <typename T, typename Out>
Result<Out> read_block(const NcFile& file, const NcVariable& var, std::size_t first,
                       std::size_t last, std::size_t gates) {
  // Only a variable of shape (rays, gates) fits this two-entry request.
  if (var.rank() != 2) return indices_mismatch();
  if (last < first) return netcdf_error(NC_EEDGE);
  // Rays first..last inclusive: first 10, last 14 and gates 500 give 5 rows and 2500 values; gates
  // beyond the second dimension fail with NC_EEDGE in make_hyperslab.
  const std::vector<IndexRange> request{{first, last - first + 1}, {0, gates}};
  return read_values<T, Out>(file, var, &request);
}
}  // namespace

Result<CellVector<float>> read_f32_block(const NcFile& file, const NcVariable& var,
                                         std::size_t first, std::size_t last, std::size_t gates) {
  // CellVector<float> is filled directly, constructed from the cell count and written through
  // data().
  return read_block<float, CellVector<float>>(file, var, first, last, gates);
}
Result<std::vector<double>> read_f64_block(const NcFile& file, const NcVariable& var,
                                           std::size_t first, std::size_t last,
                                           std::size_t gates) {
  return read_block<double, std::vector<double>>(file, var, first, last, gates);
}

}  // namespace vardle::backends::cfradial1
