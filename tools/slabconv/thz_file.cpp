/* thz_file: terahertz traces from a ".thz" (HDF5) file (see thz_file.h). */
#include "thz_file.h"

#include <string.h>

#include <cmath>
#include <vector>

#ifndef SLABCONV_HDF5

bool thz_supported() { return false; }

bool thz_read(const std::string& path, const std::string&, double, tds_trace*, std::string*, std::string*,
              std::string* err) {
  *err = "This slabconv was built without the HDF5 library and cannot read '" + path +
         "'; install it (libhdf5-dev) and build again.";
  return false;
}

#else

#include <hdf5.h>

namespace {

/* Points of one trace, as for a text trace: the transform's padding of a
 * longer one would ask for gigabytes. */
const hsize_t thz_points_max = (hsize_t)1 << 22;

/* Closes an HDF5 handle of any kind when it goes out of scope. */
struct handle {
  hid_t id;
  explicit handle(hid_t h) : id(h) {}
  ~handle() {
    if (id < 0) return;
    switch (H5Iget_type(id)) {
      case H5I_FILE: H5Fclose(id); break;
      case H5I_GROUP: H5Gclose(id); break;
      case H5I_DATASET: H5Dclose(id); break;
      case H5I_ATTR: H5Aclose(id); break;
      case H5I_DATATYPE: H5Tclose(id); break;
      case H5I_DATASPACE: H5Sclose(id); break;
      default: break;
    }
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
};

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\0')) b--;
  return s.substr(a, b - a);
}

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  size_t a = 0;
  for (;;) {
    const size_t c = s.find(',', a);
    out.push_back(trim(s.substr(a, c == std::string::npos ? std::string::npos : c - a)));
    if (c == std::string::npos) break;
    a = c + 1;
  }
  return out;
}

/* An attribute as text: a string (fixed or variable length; the elements
 * of an array of strings joined by commas), or a number or the first
 * element of an array of numbers, printed as %g.  False when the object
 * has no such attribute or it is of another kind. */
bool attr_text(hid_t obj, const char* name, std::string* out) {
  if (H5Aexists(obj, name) <= 0) return false;
  handle a(H5Aopen(obj, name, H5P_DEFAULT));
  if (a.id < 0) return false;
  handle type(H5Aget_type(a.id));
  handle space(H5Aget_space(a.id));
  const hssize_t count = H5Sget_simple_extent_npoints(space.id);
  if (type.id < 0 || space.id < 0 || count < 1 || count > 4096) return false;
  const H5T_class_t cls = H5Tget_class(type.id);
  out->clear();
  if (cls == H5T_STRING) {
    if (H5Tis_variable_str(type.id) > 0) {
      handle mem(H5Tcopy(H5T_C_S1));
      H5Tset_size(mem.id, H5T_VARIABLE);
      H5Tset_cset(mem.id, H5Tget_cset(type.id));
      std::vector<char*> v((size_t)count, nullptr);
      if (H5Aread(a.id, mem.id, v.data()) < 0) return false;
      for (size_t i = 0; i < v.size(); i++) {
        if (i) *out += ",";
        if (v[i]) *out += v[i];
      }
      H5Dvlen_reclaim(mem.id, space.id, H5P_DEFAULT, v.data());
    } else {
      const size_t len = H5Tget_size(type.id);
      if (len == 0 || len > ((size_t)1 << 20)) return false;
      handle mem(H5Tcopy(H5T_C_S1));
      H5Tset_size(mem.id, len);
      std::vector<char> buf(len * (size_t)count + 1, '\0');
      if (H5Aread(a.id, mem.id, buf.data()) < 0) return false;
      for (hssize_t i = 0; i < count; i++) {
        if (i) *out += ",";
        *out += trim(std::string(buf.data() + (size_t)i * len, strnlen(buf.data() + (size_t)i * len, len)));
      }
    }
    return true;
  }
  if (cls == H5T_FLOAT || cls == H5T_INTEGER) {
    std::vector<double> v((size_t)count);
    if (H5Aread(a.id, H5T_NATIVE_DOUBLE, v.data()) < 0) return false;
    char b[64];
    snprintf(b, sizeof b, "%g", v[0]);
    *out = b;
    return true;
  }
  return false;
}

/* The names of the root's groups (the measurements), in the file's order
 * of names. */
std::vector<std::string> group_names(hid_t file) {
  std::vector<std::string> out;
  H5G_info_t info;
  if (H5Gget_info(file, &info) < 0) return out;
  for (hsize_t i = 0; i < info.nlinks && i < 100000; i++) {
    const ssize_t len = H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
    if (len <= 0 || len > 4096) continue;
    std::vector<char> b((size_t)len + 1, '\0');
    H5Lget_name_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, i, b.data(), b.size(), H5P_DEFAULT);
    handle g(H5Gopen2(file, b.data(), H5P_DEFAULT));
    if (g.id >= 0) out.push_back(b.data());
  }
  return out;
}

/* The measurement's metadata as "key: value; ...": its string and number
 * attributes (the user fields under their mdDescription names), empty
 * ones and the name lists left out. */
std::string metadata_line(hid_t group) {
  std::string md_desc;
  std::vector<std::string> md_names;
  if (attr_text(group, "mdDescription", &md_desc)) md_names = split_commas(md_desc);
  std::string line;
  auto add = [&](const std::string& k, const std::string& v) {
    if (v.empty()) return;
    if (!line.empty()) line += "; ";
    line += k + ": " + v;
  };
  static const char* const fixed[] = {"description", "mode", "instrument", "date", "time", "user", "version"};
  std::string v;
  for (const char* k : fixed)
    if (attr_text(group, k, &v)) add(k, v);
  for (size_t i = 0; i < md_names.size(); i++) {
    const std::string key = "md" + std::to_string(i + 1);
    if (attr_text(group, key.c_str(), &v)) add(md_names[i].empty() ? key : md_names[i], v);
  }
  return line;
}

}  // namespace

bool thz_supported() { return true; }

bool thz_read(const std::string& path, const std::string& name, double seconds_per_unit, tds_trace* out,
              std::string* measurement, std::string* meta, std::string* err) {
  /* The library's own error stack printing off: every failure gets one
   * message of ours. */
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  if (file.id < 0) {
    *err = "Unable to open '" + path + "' as a .thz (HDF5) file.";
    return false;
  }
  /* The dataset: MEASUREMENT/NAME, or NAME in the one measurement that
   * holds it, or the only dataset of the measurement NAME. */
  const size_t slash = name.find('/');
  const std::string want_group = slash == std::string::npos ? "" : name.substr(0, slash);
  const std::string want = slash == std::string::npos ? name : name.substr(slash + 1);
  /* A named measurement is opened by its name: listing every group costs
   * time in proportion to their number, and an image of one measurement
   * per pixel, converted pixel by pixel, would pay it for every trace. */
  std::vector<std::string> groups;
  if (!want_group.empty() && want_group != "." && H5Lexists(file.id, want_group.c_str(), H5P_DEFAULT) > 0) {
    handle g(H5Gopen2(file.id, want_group.c_str(), H5P_DEFAULT));
    if (g.id >= 0) groups.push_back(want_group);
  }
  if (groups.empty()) groups = group_names(file.id);
  std::string found_group, found_ds;
  int matches = 0;
  for (const std::string& g : groups) {
    if (!want_group.empty() && g != want_group) continue;
    handle grp(H5Gopen2(file.id, g.c_str(), H5P_DEFAULT));
    std::string desc;
    if (grp.id < 0 || !attr_text(grp.id, "dsDescription", &desc)) continue;
    const std::vector<std::string> names = split_commas(desc);
    for (size_t i = 0; i < names.size(); i++)
      if (names[i] == want) {
        matches++;
        found_group = g;
        found_ds = "ds" + std::to_string(i + 1);
      }
    if (want_group.empty() && g == want && names.size() == 1 && matches == 0) {
      matches = 1;
      found_group = g;
      found_ds = "ds1";
    }
  }
  if (matches == 0) {
    std::string list;
    for (const std::string& g : group_names(file.id)) {
      handle grp(H5Gopen2(file.id, g.c_str(), H5P_DEFAULT));
      std::string desc;
      if (grp.id >= 0 && attr_text(grp.id, "dsDescription", &desc))
        for (const std::string& n : split_commas(desc)) list += (list.empty() ? "" : ", ") + ("'" + g + "/" + n + "'");
    }
    *err = "'" + path + "' holds no trace named '" + name + "'" +
           (list.empty() ? std::string(" (no measurement with dsDescription)") : " (it holds " + list + ")") + ".";
    return false;
  }
  if (matches > 1) {
    *err = "'" + path + "' holds a trace named '" + want + "' in more than one measurement; name it as "
           "MEASUREMENT/" + want + ".";
    return false;
  }
  handle grp(H5Gopen2(file.id, found_group.c_str(), H5P_DEFAULT));
  const std::string quoted = "'" + found_group + "/" + want + "' in '" + path + "'";
  handle ds(grp.id < 0 ? -1 : H5Dopen2(grp.id, found_ds.c_str(), H5P_DEFAULT));
  if (ds.id < 0) {
    *err = "The trace " + quoted + " (dataset " + found_ds + ") cannot be opened.";
    return false;
  }
  handle space(H5Dget_space(ds.id));
  hsize_t dims[2] = {0, 0};
  handle type(H5Dget_type(ds.id));
  const H5T_class_t cls = H5Tget_class(type.id);
  if (H5Sget_simple_extent_ndims(space.id) != 2 || H5Sget_simple_extent_dims(space.id, dims, nullptr) != 2 ||
      (dims[0] != 2 && dims[1] != 2) || (cls != H5T_FLOAT && cls != H5T_INTEGER)) {
    *err = "The trace " + quoted + " is not an array of numbers of n rows of two (time, field) or two rows of n.";
    return false;
  }
  /* (n, 2): rows of time and field; (2, n): the times, then the fields. */
  const bool rows = dims[1] == 2;
  const hsize_t n = rows ? dims[0] : dims[1];
  if (n > thz_points_max) {
    *err = "The trace " + quoted + " holds more than " + std::to_string((unsigned long long)thz_points_max) +
           " points.";
    return false;
  }
  std::vector<double> v((size_t)(2 * n));
  if (n > 0 && H5Dread(ds.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0) {
    *err = "Unable to read the trace " + quoted + ".";
    return false;
  }
  out->t.clear();
  out->e.clear();
  out->line.clear();
  for (hsize_t i = 0; i < n; i++) {
    const double t = (rows ? v[(size_t)(2 * i)] : v[(size_t)i]) * seconds_per_unit;
    const double e = rows ? v[(size_t)(2 * i + 1)] : v[(size_t)(n + i)];
    const std::string at = "point " + std::to_string((unsigned long long)i + 1) + " of " + quoted;
    if (!std::isfinite(t) || !std::isfinite(e)) {
      *err = "The trace " + at + " is not two finite numbers (the time and the field).";
      return false;
    }
    if (!out->t.empty() && !(t > out->t.back())) {
      *err = "The times of the trace do not rise at " + at + ".";
      return false;
    }
    if (!out->t.empty() && !std::isfinite(t - out->t.back())) {
      *err = "The time step of the trace is not a finite number at " + at + ".";
      return false;
    }
    out->t.push_back(t);
    out->e.push_back(e);
    out->line.push_back((int)i + 1);
  }
  if (!tds_check_times(out, "The trace " + quoted, quoted, "point", err)) return false;
  *measurement = found_group;
  *meta = metadata_line(grp.id);
  return true;
}

#endif
