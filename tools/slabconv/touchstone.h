/* touchstone: reader for the network-analyser export format (.sNp, .ts).
 *
 * Reads version 1 and version 2 files of S-parameters with any number of
 * ports into frequencies in hertz and the full complex S-matrix of every
 * frequency.  What it understands:
 *   - comments: "!" to the end of a line, anywhere;
 *   - the option line "# <unit> <parameter> <format> R <ohms>" in any order
 *     and letter case, defaults GHz, S, MA, 50 (only the first option line
 *     counts);
 *   - version 2 keywords: [Version] 2.0 or 2.1, [Number of Ports],
 *     [Two-Port Data Order] 12_21 or 21_12, [Number of Frequencies],
 *     [Number of Noise Frequencies], [Reference], [Matrix Format] Full,
 *     Lower or Upper, [Network Data], [Noise Data], [End], and
 *     [Begin Information] ... [End Information] blocks (skipped);
 *   - data split over lines in any way: numbers are taken in order, one
 *     frequency and 2 N^2 numbers (or the triangle's share) per point;
 *   - version 1 2-port order N11 N21 N12 N22; other port counts in matrix row
 *     order; version 1 2-port noise data ends the network data: it starts
 *     where the frequency falls below the one before on a line of 5 numbers.
 * What it refuses, with a message naming the file and line: Y, Z, H and G
 * parameters, mixed-mode files, other versions, network frequencies that do
 * not rise strictly (a repeated frequency, or a fall that does not begin a
 * line of 5 numbers in a version 1 2-port file), noise data lines that do not
 * hold 5 numbers or whose frequencies do not rise strictly, text where a
 * number belongs, a file that ends inside a point, a version 2 2-port file
 * without its data order, a point count that differs from
 * [Number of Frequencies]. */
#ifndef SLABCONV_TOUCHSTONE_H
#define SLABCONV_TOUCHSTONE_H

#include <complex>
#include <string>
#include <vector>

struct ts_def {
  int version = 1;                 /* 1 or 2 */
  int ports = 0;                   /* N, 1 .. ts_max_ports */
  std::string format = "MA";       /* of the file: "RI", "MA" or "DB" */
  double unit_hz = 1e9;            /* hertz per frequency unit of the file */
  double ref_ohms = 50.0;          /* reference resistance of the option line */
  std::vector<double> freq_hz;     /* one per point, strictly rising */
  /* N*N values per point, point-major; S_ij (i receiving port, j driving
   * port, both from 1) of point k at k*N*N + (i-1)*N + (j-1). */
  std::vector<std::complex<double>> s;
  /* Which entries the file holds, same index as one point of s; empty when
   * it holds them all (a Touchstone file always does, a column table may
   * leave some out). */
  std::vector<bool> given;

  size_t points() const { return freq_hz.size(); }
  std::complex<double> at(size_t k, int i, int j) const {
    return s[k * (size_t)ports * (size_t)ports + (size_t)(i - 1) * (size_t)ports + (size_t)(j - 1)];
  }
};

constexpr int ts_max_ports = 64;

/* Reads the Touchstone file path into *out.  ports_hint > 0 gives a version
 * 1 file's port count; otherwise it comes from the ".sNp" extension, or, for
 * other names, from the first data line (3 numbers: 1 port, 9: 2 ports).
 * Returns false with a one-line message in *err (no line end) on any
 * refusal; *out is then unspecified. */
bool ts_read(const std::string& path, int ports_hint, ts_def* out, std::string* err);

/* Reads a column table of S-parameters, as materials-measurement programs
 * export them, into *out (version 1, the ports of the highest port number
 * named, frequencies in hertz).  Lines before the header are skipped (a
 * holder's description, say).  The header is the first line whose first
 * field, after a leading '%', '#' or '!', begins with "freq" (any letter
 * case); tabs separate its fields, so a column name may hold spaces.  Below
 * it, one line per frequency with a number for every column, separated by
 * white space; blank lines and lines that begin with '%', '#' or '!' are
 * skipped.  Column names, any letter case, spaces ignored, a comma or '_'
 * allowed between the port numbers:
 *   freq...            the frequency: Hz, or the unit named in brackets,
 *                      "(kHz)", "(MHz)", "(GHz)";
 *   Sij r / re / real  and Sij i / im / imag: real and imaginary part;
 *   Sij mag, or Sij db, with Sij phase (degrees; radians when the name
 *                      holds "rad"): magnitude and angle;
 *   Sij u(...)         an uncertainty: skipped.
 * Every Sij named must be complete (both its parts); out->given marks the
 * ones that are.  Returns false with a one-line message in *err (no line
 * end) naming the file and line: no header, a column name it cannot read,
 * a part given twice or missing, a short or long line, text where a number
 * belongs, frequencies that do not rise strictly, a value that is not
 * finite. */
bool ts_read_table(const std::string& path, ts_def* out, std::string* err);

/* Parses "S21"-style names (case-insensitive) into port indices from 1.
 * Returns false when the text is not S followed by two port numbers; a
 * port count of 10 or more needs them separated: "S10,2" or "S10_2". */
bool ts_parse_param(const std::string& name, int* i, int* j);

#endif
