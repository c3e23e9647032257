/* thz_file: terahertz traces from a ".thz" file, the THz community's HDF5
 * layout for time-domain measurements.
 *
 * The file's root holds one group per measurement.  A measurement's
 * datasets are named "ds1", "ds2", ... and its attribute "dsDescription"
 * lists their names in that order, comma separated ("Reference,Sample");
 * each is a two-dimensional array of the time (ps, or the unit given with
 * --time-unit) and the field, as n rows of two (the layout of the format's
 * version 1.00) or as two rows of n.  The other attributes are the
 * measurement's metadata: "description", "mode", "instrument", "date",
 * "time", "user", "version", and user fields "md1", "md2", ... named by
 * "mdDescription" (thickness, temperature, ...).
 *
 * A trace is named as "MEASUREMENT/NAME", or by NAME alone when one
 * measurement holds a dataset of that name; a measurement holding one
 * dataset may be named by its own name. */
#ifndef SLABCONV_THZ_FILE_H
#define SLABCONV_THZ_FILE_H

#include <string>

#include "tds.h"

/* Whether this build reads .thz files (it needs the HDF5 library). */
bool thz_supported();

/* Reads the trace name of the file path into *out, times multiplied by
 * seconds_per_unit, with the checks of tds_read; *meta gets the trace's
 * measurement name and its metadata as one line ("key: value; ...", no
 * line end).  Returns false with a one-line message in *err. */
bool thz_read(const std::string& path, const std::string& name, double seconds_per_unit, tds_trace* out,
              std::string* measurement, std::string* meta, std::string* err);

#endif
