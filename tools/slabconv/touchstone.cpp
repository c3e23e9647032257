/* touchstone: reader for the network-analyser export format; see
 * touchstone.h for what is understood and what is refused.
 *
 * The reader works in two passes.  The first goes through the lines: it
 * strips comments, reads the option line and the version 2 keywords, and
 * collects every number of the network data with its line number, so that
 * points split over lines, or several on a line, need no special case.  The
 * second cuts that stream into points of one frequency and the matrix
 * entries, checks the frequencies and converts each pair to a complex
 * value. */
#include "touchstone.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "platform/input_file.h"

namespace {

/* An export of 4 ports at 100001 points is about 50 MB; a file beyond
 * this is not an export (and /dev/zero would otherwise be read until the
 * memory runs out). */
const size_t ts_file_max = (size_t)256 << 20;

struct token_def {
  std::string text;  /* the number as written */
  int line;          /* 1-based line of the file */
  bool first;        /* the first number on its line */
  int on_line;       /* how many numbers its line holds */
};

std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\f\v");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\f\v");
  return s.substr(a, b - a + 1);
}

std::vector<std::string> split_ws(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

/* Formats "Line L of 'path': ..." (or "'path': ..." for line 0) into *err
 * and returns false, so that every refusal is one statement. */
bool fail(std::string* err, const std::string& path, int line, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (line > 0)
    *err = "Line " + std::to_string(line) + " of '" + path + "': " + msg;
  else
    *err = "'" + path + "': " + msg;
  return false;
}

/* The whole file into *text, up to ts_file_max; false with the message
 * in *err. */
bool read_whole(const std::string& path, std::string* text, std::string* err) {
  FILE* fp = input_open(path.c_str());
  if (!fp) return fail(err, path, 0, "cannot open the file.\n" INPUT_OPEN_REASON, strerror(errno));
  const input_read_status got = input_read_all(fp, ts_file_max, text);
  fclose(fp);
  if (got == input_read_too_long)
    return fail(err, path, 0, "the file is larger than %d MiB.", (int)(ts_file_max >> 20));
  if (got == input_read_failed) return fail(err, path, 0, "cannot read the file.");
  return true;
}

/* The whole token must be a number: "0.5x" or "1,5" is text. */
bool to_double(const std::string& t, double* v) {
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *v = strtod(t.c_str(), &end);
  return end == t.c_str() + t.size() && errno != ERANGE && std::isfinite(*v);
}

bool to_int(const std::string& t, int lo, int hi, int* v) {
  double d;
  if (!to_double(t, &d) || d != std::floor(d) || d < lo || d > hi) return false;
  *v = (int)d;
  return true;
}

/* Port count from a ".sNp" name (any letter case), 0 when it has none. */
int ports_from_name(const std::string& path) {
  const std::string name = lower(path.substr(path.find_last_of('/') + 1));
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return 0;
  const std::string ext = name.substr(dot + 1);
  if (ext.size() < 3 || ext[0] != 's' || ext.back() != 'p') return 0;
  int n = 0;
  for (size_t i = 1; i + 1 < ext.size(); i++) {
    if (!std::isdigit((unsigned char)ext[i])) return 0;
    n = n * 10 + (ext[i] - '0');
    if (n > ts_max_ports) return 0;
  }
  return n;
}

/* Reads the option line's fields into *ts.  The fields may come in any
 * order and letter case; the reference resistance follows an R. */
bool read_option_line(const std::string& body, const std::string& path, int line, ts_def* ts,
                      std::string* err) {
  const std::vector<std::string> f = split_ws(body);
  for (size_t i = 0; i < f.size(); i++) {
    const std::string t = lower(f[i]);
    if (t == "hz") ts->unit_hz = 1.0;
    else if (t == "khz") ts->unit_hz = 1e3;
    else if (t == "mhz") ts->unit_hz = 1e6;
    else if (t == "ghz") ts->unit_hz = 1e9;
    else if (t == "s") {
    } else if (t == "y" || t == "z" || t == "h" || t == "g") {
      return fail(err, path, line, "the file holds %c-parameters; only S-parameters can be converted.",
                  std::toupper((unsigned char)t[0]));
    } else if (t == "ri" || t == "ma" || t == "db") {
      ts->format = f[i];
      for (char& c : ts->format) c = (char)std::toupper((unsigned char)c);
    } else if (t == "r") {
      if (i + 1 >= f.size() || !to_double(f[i + 1], &ts->ref_ohms) || ts->ref_ohms <= 0)
        return fail(err, path, line, "the option line's R needs a positive resistance in ohms.");
      i++;
    } else {
      return fail(err, path, line, "unknown option '%s' on the option line (units Hz, kHz, MHz, GHz; "
                  "format RI, MA, DB; parameter S; R ohms).", f[i].c_str());
    }
  }
  return true;
}

/* One value from its two numbers in the file's format; angles in degrees. */
std::complex<double> to_complex(const std::string& format, double a, double b) {
  if (format == "RI") return {a, b};
  const double mag = format == "DB" ? std::pow(10.0, a / 20.0) : a;
  const double rad = b * (3.14159265358979323846 / 180.0);
  return {mag * std::cos(rad), mag * std::sin(rad)};
}

/* Checks the noise data in t from t[from], which begins a line, to the end:
 * every line holds 5 numbers (frequency, minimum noise figure, magnitude
 * and angle of the optimum source reflection, effective noise resistance)
 * and the frequencies rise strictly.  The values themselves are not used.
 * start_line > 0 is the line where version 1 noise data begins, named in
 * the message about a short or long line: in a version 1 file only the fall
 * in frequency marks the noise data, so that line may be the real fault. */
bool check_noise(const std::vector<token_def>& t, size_t from, double unit_hz, int start_line,
                 const std::string& path, std::string* err) {
  double prev = 0;
  for (size_t q = from; q < t.size(); q += (size_t)t[q].on_line) {
    if (t[q].on_line != 5) {
      char where[120] = "";
      if (start_line > 0)
        snprintf(where, sizeof where, "; the noise data begins at line %d, where the frequency falls", start_line);
      return fail(err, path, t[q].line, "a noise data line holds 5 numbers (frequency, minimum noise figure, "
                  "magnitude and angle of the optimum source reflection, noise resistance), this one %d%s.",
                  t[q].on_line, where);
    }
    double v[5];
    for (int k = 0; k < 5; k++)
      if (!to_double(t[q + k].text, &v[k]))
        return fail(err, path, t[q].line, "'%s' is not a number.", t[q + k].text.c_str());
    const double f = v[0] * unit_hz;
    if (f < 0) return fail(err, path, t[q].line, "noise frequency %.10g Hz is negative.", f);
    if (q > from && f <= prev)
      return fail(err, path, t[q].line, "noise frequency %.10g Hz does not rise above the one before (%.10g Hz).",
                  f, prev);
    prev = f;
  }
  return true;
}

}  // namespace

bool ts_parse_param(const std::string& name, int* i, int* j) {
  const std::string t = lower(trim(name));
  if (t.size() < 3 || t[0] != 's') return false;
  const std::string rest = t.substr(1);
  const size_t sep = rest.find_first_of(",_");
  std::string a, b;
  if (sep != std::string::npos) {
    a = rest.substr(0, sep);
    b = rest.substr(sep + 1);
  } else if (rest.size() == 2) {
    a = rest.substr(0, 1);
    b = rest.substr(1, 1);
  } else {
    return false;
  }
  if (a.empty() || b.empty() || a.size() > 2 || b.size() > 2) return false;
  for (char c : a + b)
    if (!std::isdigit((unsigned char)c)) return false;
  *i = std::stoi(a);
  *j = std::stoi(b);
  return *i >= 1 && *j >= 1;
}

bool ts_read(const std::string& path, int ports_hint, ts_def* out, std::string* err) {
  std::string text;
  if (!read_whole(path, &text, err)) return false;
  ts_def ts;
  enum { order_none, order_12_21, order_21_12 } order = order_none;
  enum { matrix_full, matrix_lower, matrix_upper } matrix = matrix_full;
  int n_freq = -1;             /* [Number of Frequencies], -1 when not given */
  bool version_known = false;  /* the first meaningful line has been seen */
  bool seen_option = false, in_network = false, in_noise = false, in_info = false, ended = false;
  int reference_left = 0;      /* [Reference] values still to come on later lines */
  int first_data_count = -1;   /* numbers on the first data line (version 1 port guess) */
  std::vector<token_def> data;
  std::vector<token_def> noise; /* version 2 [Noise Data] */

  std::string raw;
  size_t pos = 0;
  int line = 0;
  while (input_next_line(text, &pos, &raw)) {
    line++;
    /* Some Windows programs start a text file with a UTF-8 byte order mark. */
    if (line == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    const size_t bang = raw.find('!');
    const std::string s = trim(bang == std::string::npos ? raw : raw.substr(0, bang));
    if (s.empty()) continue;
    const bool is_keyword = s[0] == '[';
    std::string key, value;
    if (is_keyword) {
      const size_t close = s.find(']');
      if (close == std::string::npos) return fail(err, path, line, "'[' without a closing ']'.");
      /* Keywords compare in lower case with single spaces. */
      for (const std::string& w : split_ws(lower(s.substr(1, close - 1)))) key += (key.empty() ? "" : " ") + w;
      value = trim(s.substr(close + 1));
    }
    if (!version_known) {
      version_known = true;
      if (is_keyword && key == "version") {
        if (value != "2.0" && value != "2.1")
          return fail(err, path, line, "Touchstone version '%s' is not supported (1, 2.0 and 2.1 are).",
                      value.c_str());
        ts.version = 2;
        continue;
      }
    }
    if (in_info) {
      if (is_keyword && key == "end information") in_info = false;
      continue;
    }
    if (ended) continue;
    if (s[0] == '#') {
      if (seen_option) continue; /* only the first option line counts */
      if (!data.empty())
        return fail(err, path, line, "the option line comes after data; it must come before it.");
      seen_option = true;
      if (!read_option_line(s.substr(1), path, line, &ts, err)) return false;
      continue;
    }
    if (is_keyword) {
      if (ts.version == 1)
        return fail(err, path, line, "keyword [%s] in a version 1 file (a version 2 file begins with "
                    "[Version] 2.0).", key.c_str());
      reference_left = 0;
      const std::vector<std::string> v = split_ws(value);
      if (key == "version") {
        return fail(err, path, line, "[Version] must be the first line that is not a comment.");
      } else if (key == "number of ports") {
        if (v.size() != 1 || !to_int(v[0], 1, ts_max_ports, &ts.ports))
          return fail(err, path, line, "[Number of Ports] needs a whole number from 1 to %d.", ts_max_ports);
      } else if (key == "two-port data order") {
        const std::string o = v.size() == 1 ? v[0] : "";
        if (o == "12_21") order = order_12_21;
        else if (o == "21_12") order = order_21_12;
        else return fail(err, path, line, "[Two-Port Data Order] must be 12_21 or 21_12.");
      } else if (key == "number of frequencies") {
        if (v.size() != 1 || !to_int(v[0], 1, 2000000000, &n_freq))
          return fail(err, path, line, "[Number of Frequencies] needs a whole number of 1 or more.");
      } else if (key == "number of noise frequencies") {
      } else if (key == "reference") {
        if (ts.ports < 1) return fail(err, path, line, "[Reference] before [Number of Ports].");
        reference_left = ts.ports - (int)v.size();
        if (reference_left < 0) return fail(err, path, line, "[Reference] has more values than ports.");
      } else if (key == "matrix format") {
        const std::string m = v.size() == 1 ? lower(v[0]) : "";
        if (m == "full") matrix = matrix_full;
        else if (m == "lower") matrix = matrix_lower;
        else if (m == "upper") matrix = matrix_upper;
        else return fail(err, path, line, "[Matrix Format] must be Full, Lower or Upper.");
      } else if (key == "mixed-mode order") {
        return fail(err, path, line, "mixed-mode (balanced) data is not supported.");
      } else if (key == "network data") {
        if (ts.ports < 1) return fail(err, path, line, "[Network Data] before [Number of Ports].");
        in_network = true;
        in_noise = false;
      } else if (key == "noise data") {
        in_network = false;
        in_noise = true;
      } else if (key == "end") {
        ended = true;
      } else if (key == "begin information") {
        in_info = true;
      }
      /* Other keywords carry nothing a transmission measurement needs. */
      continue;
    }
    const std::vector<std::string> f = split_ws(s);
    if (reference_left > 0) {
      reference_left -= (int)f.size();
      continue;
    }
    std::vector<token_def>* to = &data;
    if (ts.version == 2 && !in_network) {
      if (!in_noise) return fail(err, path, line, "data outside [Network Data]: '%s'.", s.c_str());
      to = &noise;
    } else if (first_data_count < 0) {
      first_data_count = (int)f.size();
    }
    for (size_t i = 0; i < f.size(); i++) to->push_back({f[i], line, i == 0, (int)f.size()});
  }
  if (ts.version == 2) {
    if (ts.ports < 1) return fail(err, path, 0, "a version 2 file needs [Number of Ports].");
    if (!in_network && !in_noise && !ended)
      return fail(err, path, 0, "a version 2 file needs [Network Data].");
    if (ts.ports == 2 && order == order_none)
      return fail(err, path, 0, "a version 2 2-port file needs [Two-Port Data Order] (12_21 or 21_12); "
                  "without it S12 and S21 cannot be told apart.");
  } else {
    matrix = matrix_full;
    ts.ports = ports_hint > 0 ? ports_hint : ports_from_name(path);
    if (ts.ports < 1) {
      if (first_data_count == 3) ts.ports = 1;
      else if (first_data_count == 9) ts.ports = 2;
      else
        return fail(err, path, 0, "cannot tell the number of ports: name the file .s1p, .s2p, ... "
                    "or give it with --ports.");
    }
    order = order_21_12; /* version 1's 2-port order: N11 N21 N12 N22 */
  }
  if (data.empty()) return fail(err, path, 0, "the file holds no network data.");

  const int N = ts.ports;
  const size_t per_point = matrix == matrix_full ? (size_t)N * N : (size_t)N * (N + 1) / 2;
  const size_t group = 1 + 2 * per_point;
  /* Position in the matrix of each value in the file's order. */
  std::vector<std::pair<int, int>> where;
  for (int r = 0; r < N; r++)
    for (int c = 0; c < N; c++) {
      if ((matrix == matrix_lower && c > r) || (matrix == matrix_upper && c < r)) continue;
      where.push_back({r, c});
    }
  if (N == 2 && matrix == matrix_full && order == order_21_12) where = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

  for (size_t p = 0; p < data.size(); p += group) {
    double f;
    if (!to_double(data[p].text, &f))
      return fail(err, path, data[p].line, "'%s' is not a number.", data[p].text.c_str());
    f *= ts.unit_hz;
    if (!std::isfinite(f))
      return fail(err, path, data[p].line, "frequency '%s' is not a finite number of hertz.", data[p].text.c_str());
    if (!ts.freq_hz.empty() && f <= ts.freq_hz.back()) {
      /* Version 1 2-port files may append noise data, which has no keyword:
       * it is told from the network data by starting again from a lower
       * frequency.  So a fall starts noise data when it begins a line of 5
       * numbers, and then every line to the end must be a noise line (see
       * check_noise).  A repeated frequency never starts noise data, nor
       * does a fall on any other line: those are faults of the network data,
       * and taking them as noise would drop the rest of the sweep. */
      if (ts.version == 1 && N == 2 && f < ts.freq_hz.back()) {
        if (data[p].first && data[p].on_line == 5) {
          if (!check_noise(data, p, ts.unit_hz, data[p].line, path, err)) return false;
          break;
        }
        return fail(err, path, data[p].line, "frequency %.10g Hz does not rise above the one before (%.10g Hz), "
                    "and the line does not start noise data (a line of 5 numbers).", f, ts.freq_hz.back());
      }
      return fail(err, path, data[p].line, "frequency %.10g Hz does not rise above the one before (%.10g Hz).",
                  f, ts.freq_hz.back());
    }
    if (f < 0) return fail(err, path, data[p].line, "frequency %.10g Hz is negative.", f);
    if (p + group > data.size())
      return fail(err, path, data.back().line, "the file ends inside the data of frequency %.10g Hz "
                  "(%d of %d numbers after it).", f, (int)(data.size() - p - 1), (int)(group - 1));
    ts.freq_hz.push_back(f);
    const size_t base = ts.s.size();
    ts.s.resize(base + (size_t)N * N);
    for (size_t e = 0; e < per_point; e++) {
      const token_def& ta = data[p + 1 + 2 * e];
      const token_def& tb = data[p + 2 + 2 * e];
      double a, b;
      if (!to_double(ta.text, &a)) return fail(err, path, ta.line, "'%s' is not a number.", ta.text.c_str());
      if (!to_double(tb.text, &b)) return fail(err, path, tb.line, "'%s' is not a number.", tb.text.c_str());
      const std::complex<double> v = to_complex(ts.format, a, b);
      /* A magnitude of 1e400 in dB, say, overflows the conversion. */
      if (!std::isfinite(v.real()) || !std::isfinite(v.imag()))
        return fail(err, path, ta.line, "the value '%s %s' at %.10g Hz is not a finite number.", ta.text.c_str(),
                    tb.text.c_str(), f);
      const int r = where[e].first, c = where[e].second;
      ts.s[base + (size_t)r * N + c] = v;
      if (matrix != matrix_full) ts.s[base + (size_t)c * N + r] = v; /* the stored triangle's mirror */
    }
  }
  if (!noise.empty() && !check_noise(noise, 0, ts.unit_hz, 0, path, err)) return false;
  if (n_freq >= 0 && (size_t)n_freq != ts.freq_hz.size())
    return fail(err, path, 0, "[Number of Frequencies] says %d, the data holds %d.", n_freq,
                (int)ts.freq_hz.size());
  *out = ts;
  return true;
}

namespace {

/* What one column of a table holds. */
struct table_column_def {
  enum kind_e { skip, freq, re, im, mag, db, phase } kind = skip;
  int i = 0, j = 0;         /* Sij of the value columns, ports from 1 */
  double scale = 1.0;       /* hertz per unit (freq), radians per unit (phase) */
};

/* The column named name, or false when it names an S-parameter in a way
 * this reader does not know (an unknown column that names none is
 * skipped: a temperature, a time stamp). */
bool table_column(const std::string& name, table_column_def* c) {
  std::string t;
  for (char ch : lower(trim(name)))
    if (ch != ' ' && ch != '\t') t += ch;
  if (!t.empty() && (t[0] == '%' || t[0] == '#' || t[0] == '!')) t.erase(0, 1);
  if (t.compare(0, 4, "freq") == 0) {
    c->kind = table_column_def::freq;
    if (t.find("(khz)") != std::string::npos) c->scale = 1e3;
    else if (t.find("(mhz)") != std::string::npos) c->scale = 1e6;
    else if (t.find("(ghz)") != std::string::npos) c->scale = 1e9;
    return true;
  }
  if (t.size() < 3 || t[0] != 's' || !std::isdigit((unsigned char)t[1])) return true; /* not an S column */
  size_t p = 1;
  std::string a, b;
  if (t.find_first_of(",_") != std::string::npos) {
    while (p < t.size() && std::isdigit((unsigned char)t[p])) a += t[p++];
    if (p >= t.size() || (t[p] != ',' && t[p] != '_')) return false;
    p++;
    while (p < t.size() && std::isdigit((unsigned char)t[p])) b += t[p++];
  } else {
    if (t.size() < 3 || !std::isdigit((unsigned char)t[2])) return false;
    a = t.substr(1, 1);
    b = t.substr(2, 1);
    p = 3;
  }
  if (a.empty() || b.empty() || a.size() > 2 || b.size() > 2) return false;
  c->i = std::stoi(a);
  c->j = std::stoi(b);
  if (c->i < 1 || c->j < 1 || c->i > ts_max_ports || c->j > ts_max_ports) return false;
  const std::string part = t.substr(p);
  if (part == "r" || part == "re" || part == "real") c->kind = table_column_def::re;
  else if (part == "i" || part == "im" || part == "imag") c->kind = table_column_def::im;
  else if (part == "mag") c->kind = table_column_def::mag;
  else if (part == "db") c->kind = table_column_def::db;
  else if (part.compare(0, 5, "phase") == 0 || part.compare(0, 3, "ang") == 0) {
    c->kind = table_column_def::phase;
    c->scale = part.find("rad") != std::string::npos ? 1.0 : 3.14159265358979323846 / 180.0;
  } else if (part.compare(0, 2, "u(") == 0) {
    c->kind = table_column_def::skip;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool ts_read_table(const std::string& path, ts_def* out, std::string* err) {
  std::string text;
  if (!read_whole(path, &text, err)) return false;

  ts_def ts;
  ts.unit_hz = 1.0;
  std::vector<table_column_def> cols;
  int freq_col = -1;
  /* Per entry (i, j) of the matrix: the columns of its two parts. */
  struct entry_def {
    int first = -1, second = -1;  /* re/mag/db column, im/phase column */
    bool polar = false, db = false;
  };
  std::vector<entry_def> entries;
  std::string raw;
  size_t pos = 0;
  int line = 0;
  while (input_next_line(text, &pos, &raw)) {
    line++;
    if (line == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string s = trim(raw);
    if (s.empty()) continue;
    if (cols.empty()) {
      std::string first = s.substr(0, s.find('\t'));
      if (first[0] == '%' || first[0] == '#' || first[0] == '!') first.erase(0, 1);
      if (lower(trim(first)).compare(0, 4, "freq") != 0) continue; /* before the header */
      std::vector<std::string> names;
      for (size_t a = 0;;) {
        const size_t b = s.find('\t', a);
        names.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos) break;
        a = b + 1;
      }
      for (size_t k = 0; k < names.size(); k++) {
        table_column_def c;
        if (!table_column(names[k], &c))
          return fail(err, path, line, "column '%s' names an S-parameter, but not as Sij re/im, "
                      "Sij mag/db with phase, or Sij u(...).", trim(names[k]).c_str());
        if (c.kind == table_column_def::freq) {
          if (freq_col >= 0) return fail(err, path, line, "two frequency columns.");
          freq_col = (int)k;
        }
        if (c.kind != table_column_def::skip && c.kind != table_column_def::freq)
          ts.ports = std::max(ts.ports, std::max(c.i, c.j));
        cols.push_back(c);
      }
      if (ts.ports < 1) return fail(err, path, line, "the header names no S-parameter column.");
      const int N = ts.ports;
      entries.assign((size_t)N * N, entry_def());
      for (size_t k = 0; k < cols.size(); k++) {
        const table_column_def& c = cols[k];
        if (c.kind == table_column_def::skip || c.kind == table_column_def::freq) continue;
        entry_def& e = entries[(size_t)(c.i - 1) * N + (c.j - 1)];
        const bool is_first = c.kind == table_column_def::re || c.kind == table_column_def::mag ||
                              c.kind == table_column_def::db;
        int& slot = is_first ? e.first : e.second;
        if (slot >= 0)
          return fail(err, path, line, "S%d%d has two columns of the same part ('%s').", c.i, c.j,
                      trim(names[k]).c_str());
        slot = (int)k;
        if (c.kind == table_column_def::mag || c.kind == table_column_def::db || c.kind == table_column_def::phase)
          e.polar = true;
        if (c.kind == table_column_def::db) e.db = true;
      }
      for (int i = 1; i <= N; i++)
        for (int j = 1; j <= N; j++) {
          const entry_def& e = entries[(size_t)(i - 1) * N + (j - 1)];
          if (e.first < 0 && e.second < 0) continue;
          const bool mixed = e.first >= 0 && e.second >= 0 &&
                             (cols[e.first].kind == table_column_def::re) != (cols[e.second].kind == table_column_def::im);
          if (e.first < 0 || e.second < 0 || mixed)
            return fail(err, path, line, "S%d%d needs both its parts: re and im, or mag (or db) and phase.", i, j);
        }
      ts.given.assign((size_t)N * N, false);
      for (size_t k = 0; k < entries.size(); k++) ts.given[k] = entries[k].first >= 0;
      continue;
    }
    if (s[0] == '%' || s[0] == '#' || s[0] == '!') continue;
    const std::vector<std::string> f = split_ws(s);
    if (f.size() != cols.size())
      return fail(err, path, line, "%d numbers, the header names %d columns.", (int)f.size(), (int)cols.size());
    std::vector<double> v(f.size());
    for (size_t k = 0; k < f.size(); k++)
      if (!to_double(f[k], &v[k])) return fail(err, path, line, "'%s' is not a number.", f[k].c_str());
    const double hz = v[freq_col] * cols[freq_col].scale;
    if (!std::isfinite(hz))
      return fail(err, path, line, "frequency '%s' is not a finite number of hertz.", f[freq_col].c_str());
    if (hz < 0) return fail(err, path, line, "frequency %.10g Hz is negative.", hz);
    if (!ts.freq_hz.empty() && hz <= ts.freq_hz.back())
      return fail(err, path, line, "frequency %.10g Hz does not rise above the one before (%.10g Hz).", hz,
                  ts.freq_hz.back());
    ts.freq_hz.push_back(hz);
    for (const entry_def& e : entries) {
      std::complex<double> x(0, 0);
      if (e.first >= 0) {
        const double a = v[e.first], b = v[e.second] * cols[e.second].scale;
        if (!e.polar) {
          x = {a, b};
        } else {
          const double m = e.db ? std::pow(10.0, a / 20.0) : a;
          x = {m * std::cos(b), m * std::sin(b)};
        }
        if (!std::isfinite(x.real()) || !std::isfinite(x.imag()))
          return fail(err, path, line, "a value at %.10g Hz is not a finite number.", hz);
      }
      ts.s.push_back(x);
    }
  }
  if (cols.empty())
    return fail(err, path, 0, "no header line (the column names, the first one beginning with \"freq\").");
  if (freq_col < 0) return fail(err, path, 0, "the header names no frequency column.");
  if (ts.freq_hz.empty()) return fail(err, path, 0, "the table holds no data lines.");
  *out = ts;
  return true;
}
