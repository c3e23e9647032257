"""slabplot: report figures of a slabfit run.

    slabplot [-o PREFIX] [--format png,svg,pdf] [--fitted FILE] [--title TEXT]
             [--phase delay|unwrapped|wrapped] [--table FILE | --no-table] [--sweep FILE]
             parm_file s21_file [eps_file]

From the parameter file, the measured S21 file and the fitted node
permittivities ("eps_r.out" by default) it draws two figures:

  PREFIX_permittivity.<ext>  eps', eps'' and the loss tangent eps''/eps'
                             at the band nodes versus frequency;
  PREFIX_s21.<ext>           measured and fitted |S21| in dB and phase versus
                             frequency, and the magnitude of the complex
                             residual, measured minus fitted, in dB.  The
                             phase is shown less the straight line that fits
                             the measured phase (a delay, which the panel
                             states): what is left is the slab's dispersion,
                             its echoes and the misfit.  --phase unwrapped
                             shows the whole phase, continuous along
                             frequency; --phase wrapped (or --wrapped-phase)
                             wraps it to (-180, 180].

When the result table that slabfit writes with "table 1" ("eps_r.csv" beside
the eps file, or --table FILE) is there and belongs to the same fit, the
permittivity figure shows each node's 68 % intervals as error bars (tan delta's
from both) and marks the flagged nodes, a ring per quality word; without it
the figure says that it has no intervals.  With "coax_gap" the table holds the
bulk material behind the line's air gaps: the figure shows those bulk values
with their intervals beside the apparent ones of the eps file.

A run that sweeps the thickness ("d_sweep") leaves its thickness profile in
"d_sweep.csv" beside the eps file (or --sweep FILE); slabplot then draws a
third figure,

  PREFIX_thickness.<ext>     the final RMS error of the fit at every sweep
                             thickness, with the best thickness marked and,
                             when the run's result table ("table 1") is
                             there, its 68 % interval,

and models the fitted spectrum at that best thickness.  With "air_ref 1" the
measured and fitted curves are H, relative to the empty path, as the fit
reads them.

The fitted spectrum is the model of the fitted permittivity, computed by
slabsim (the path in SLABSIM_BIN, set by the launcher) with exactly the
model and interpolation of the fit; --fitted FILE takes it from a file of
slabsim's output instead.  Written files are listed on standard output.
Exit status: 0 written, 1 a file refused or not written, 2 usage errors.
"""

import argparse
import math
import os
import subprocess
import sys

# matplotlib and numpy are needed for the figures only: without them --help,
# --version and the usage errors still work, and a run says what to install.
try:
    import matplotlib
    import numpy as np
    from matplotlib.figure import Figure
    from matplotlib.ticker import AutoMinorLocator
except ImportError as _e:
    MISSING_MODULE = _e.name or "matplotlib"
else:
    MISSING_MODULE = None

# The project's version, which the launcher (the build's or the installed
# one) passes in; the tools share one version string.
VERSION = os.environ.get("SLABPLOT_VERSION") or "(version unknown: not started by its launcher)"


class RunError(Exception):
    """A refused input: the message names the file and what is wrong."""


def open_failed(message, err):
    """The message of a file that cannot be opened, then on a line of its
    own the system's reason, as slabfit and the other tools give it."""
    return RunError("%s\nReason: %s." % (message, err.strerror or err))


# Axis labels, shared with the tests.
LABEL_FREQ = "Frequency (%s)"  # with the unit of freq_unit()
LABEL_EPS_REAL = "ε′"
LABEL_EPS_IMAG = "ε″"
LABEL_TAN = "tan δ = ε″/ε′"
LABEL_MAG = "|S21| (dB)"
LABEL_PHASE_DELAY = "Phase of S21 less a delay line (°)"
LABEL_PHASE = "Phase of S21, unwrapped (°)"
LABEL_PHASE_WRAPPED = "Phase of S21, wrapped (°)"
LABEL_RESID = "|measured − fitted| (dB)"
LABEL_THICKNESS = "Thickness d (%s)"  # with the unit of length_unit()
LABEL_SWEEP_RMS = "Final RMS error (%)"
# The phase panel: the phase less the straight line (a constant and a
# delay) that fits the measured phase over the band ("delay", the default:
# a slab's delay alone is a straight line of thousands of degrees that shows
# nothing), the whole unwrapped phase, or the wrapped one.
PHASE_MODES = ("delay", "unwrapped", "wrapped")
OUTSIDE_LABEL = "outside the band nodes (not fitted)"
NO_TABLE_NOTE = "no 68 % intervals: the run's result table (\"table 1\", eps_r.csv) is not there"


def quantity(run):
    """What the measured curve is: S21, or with "air_ref 1" the ratio H to
    the empty path, as the fit reads it."""
    return "H" if run.get("air_ref") else "S21"


def s21_labels(run):
    """The S21 figure's axis labels, in that quantity's name."""
    q = quantity(run)
    return [s.replace("S21", q) for s in (LABEL_MAG, LABEL_PHASE_DELAY, LABEL_PHASE, LABEL_PHASE_WRAPPED)]

MEASURED_STYLE = dict(color="#1f4e9a", lw=1.4, label="measured")
FITTED_STYLE = dict(color="#d1495b", lw=1.2, ls="--", label="fitted model")
# The band nodes often sit on major grid lines (2, 6, 10, 14, 18 GHz), so a
# grey line would vanish into the grid: they get a colour of their own, are
# drawn above the grid (zorder 1.8: the grid is drawn with its axis at 1.5,
# the data at 2) and are marked on the top axis, where nodes at the ends of
# the frequency axis show too.
NODE_COLOR = "#e08a00"
NODE_LINE_STYLE = dict(color=NODE_COLOR, lw=1.1, ls="-.", alpha=0.85, zorder=1.8, label="_band node")
NODE_MARK_STYLE = dict(color=NODE_COLOR, marker="v", ms=7, ls="none", clip_on=False, zorder=3,
                       label="_band node mark")
NODE_CAPTION = "band nodes: orange dash-dot lines and ▼ at the top"

# The result table ("table 1"): its first line (then the per-node RMS misfit,
# and with a sweep the thickness's three columns; an older table ends with
# "flags" and may close with a thickness comment line), and how its
# intervals and flagged nodes are drawn.
TABLE_COLUMNS = ("frequency_hz,eps_real,eps_loss,tan_delta,eps_real_low,eps_real_high,eps_loss_low,"
                 "eps_loss_high").split(",")
TABLE_HEADER = ",".join(TABLE_COLUMNS + ["quality", "rms_percent"])
TABLE_OLD_HEADER = ",".join(TABLE_COLUMNS + ["flags"])
TABLE_THICKNESS_COLUMNS = ["thickness_m", "thickness_low_m", "thickness_high_m"]
INTERVAL_STYLE = dict(fmt="none", ecolor="#555555", elinewidth=1.0, capsize=0, zorder=1.9,
                      label="68 % interval")
BULK_LABEL = "bulk, air gaps removed (coax_gap)"
FLAG_STYLE = dict(marker="X", ms=9, mfc="none", mec="#b00020", mew=1.6, ls="none", zorder=3,
                  label="flagged node")

# The thickness profile of a sweep ("d_sweep.csv"): its first line, the
# comment line of the best thickness in an older profile, and how the
# profile is drawn.
SWEEP_HEADER = "d_m,rms_percent"
SWEEP_BEST_PREFIX = "# thickness_m,"
PROFILE_STYLE = dict(color="#1f4e9a", marker="o", ms=3.5, lw=1.3, label="fit at each sweep thickness")
BEST_STYLE = dict(marker="*", ms=13, color="#d1495b", mec="#7a1020", ls="none", zorder=3, label="best thickness")
SWEEP_INTERVAL_STYLE = dict(color="#d1495b", alpha=0.15, lw=0, zorder=0, label="68 % interval")


def _scan_value(tok, conv):
    """One value of a keyword line as the program's formatted scan reads it:
    a number, or for an integer field the leading digits ("2.9" gives 2);
    None when the token does not start with one."""
    try:
        return conv(tok)
    except ValueError:
        if conv is int:
            sign = 1 if tok[:1] in "+-" else 0
            digits = len(tok[sign:]) - len(tok[sign:].lstrip("0123456789"))
            if digits:
                return int(tok[: sign + digits])
        return None


def read_parameters(path):
    """The fields a plot needs: the "f " grid, the "band " sweep and the
    thickness "d ", with the parameter file's line rules (a later line
    replaces an earlier one; '#', '%' and blank lines are skipped)."""
    try:
        with open(path, "rb") as fh:
            raw = fh.read().decode("latin-1")
    except OSError as e:
        raise open_failed("Unable to open parameter file '%s'." % path, e)
    parm = {}
    keys = {"f ": (3, [float, float, int]), "band ": (4, [float, float, int, int]), "d ": (1, [float]),
            "cutoff ": (1, [float]), "air_ref ": (1, [int]), "d_sweep ": (3, [float, float, int]),
            "coax_gap ": (4, [float] * 4)}
    for line in raw.split("\n"):
        if not line or line[0] in "\r#%\0":
            continue
        for key, (n, convs) in keys.items():
            if line.startswith(key):
                vals = [_scan_value(tok, conv) for conv, tok in zip(convs, line[len(key):].split())]
                if len(vals) == n and None not in vals:
                    parm[key.strip()] = vals
    for key, what in (("f", "the frequency grid ('f ')"), ("band", "the band nodes ('band ')")):
        if key not in parm:
            raise RunError("Parameter file '%s' does not give %s." % (path, what))
    f0, f1, nf = parm["f"]
    if nf < 2:
        raise RunError("Parameter file '%s' gives %d frequencies; at least 2 are needed." % (path, nf))
    start, stop, nb, is_log = parm["band"]
    return {
        "freq": f0 + (f1 - f0) * np.arange(nf) / (nf - 1),
        "nodes": band_nodes(start, stop, nb, is_log),
        "d": parm.get("d", [None])[0],
        # A rectangular guide's TE10 cut-off: the fitted spectrum (slabsim)
        # follows it from the file; the subtitle names it.
        "cutoff": parm.get("cutoff", [0.0])[0],
        # "air_ref 1": the data are H, relative to the empty path.
        "air_ref": parm.get("air_ref", [0])[0] == 1,
        # "d_sweep start stop n": the run's thickness comes from its profile.
        "d_sweep": parm.get("d_sweep"),
        # "coax_gap D1 D2 D3 D4": the result table holds the bulk material.
        "coax_gap": parm["coax_gap"] if parm.get("coax_gap", [0] * 4)[3] > 0 else None,
    }


def coax_bulk(eps, gap):
    """The bulk permittivity behind the apparent one of a coaxial line with
    air gaps (diameters inner conductor, sample bore, sample outside, outer
    conductor): air, sample and air are capacitors in series, so
    eps_bulk = eps L2 / (L3 - eps L1) with L1 = ln(D2/D1) + ln(D4/D3),
    L2 = ln(D3/D2), L3 = ln(D4/D1), as the fit's result table has it."""
    d1, d2, d3, d4 = gap
    l1 = np.log(d2 / d1) + np.log(d4 / d3)
    l2 = np.log(d3 / d2)
    l3 = np.log(d4 / d1)
    eps = np.asarray(eps, dtype=complex)
    return eps * l2 / (l3 - eps * l1)


def band_nodes(start, stop, n, is_log):
    """The band node frequencies in single precision, by the sweep's
    formula (equal steps, or equal ratios when is_log is nonzero)."""
    f32 = np.float32
    if n <= 1:
        return np.array([start] * max(n, 0), dtype=float)
    i = np.arange(n, dtype=f32)
    nm1 = f32(n - 1)
    if not is_log:
        vals = ((f32(stop) - f32(start)) * i) / nm1 + f32(start)
    else:
        ls, le = np.log(f32(start)), np.log(f32(stop))
        vals = np.exp(ls + ((le - ls) * i) / nm1)
    return vals.astype(float)


def read_pairs(path, count, what):
    """`count` complex values from a file of "re im" pairs."""
    try:
        with open(path, "rb") as fh:
            toks = fh.read().decode("latin-1").split()
    except OSError as e:
        raise open_failed("Unable to open %s file '%s'." % (what, path), e)
    if len(toks) < 2 * count:
        raise RunError("Unable to read %d S-parameters from '%s'." % (count, path))
    try:
        vals = np.array([float(t) for t in toks[: 2 * count]])
    except ValueError as e:
        raise RunError("'%s' holds text where a number belongs (%s)." % (path, e))
    return vals[0::2] + 1j * vals[1::2]


def _is_number(tok):
    try:
        float(tok)
        return True
    except ValueError:
        return False


def read_measured(path, count):
    """The measured S21 as slabfit reads it: one scan of "re im" pairs, or
    K >= 2 scans side by side (2K numbers on every line, K from the first
    non-blank line), whose mean slabfit fits and this plots."""
    try:
        with open(path, "rb") as fh:
            lines = fh.read().decode("latin-1").splitlines()
    except OSError as e:
        raise open_failed("Unable to open S-parameters file '%s'." % path, e)
    data = [(no, line.split()) for no, line in enumerate(lines, 1) if line.strip()]
    first = data[0][1] if data else []
    k = len(first) // 2 if len(first) >= 4 and len(first) % 2 == 0 and all(map(_is_number, first)) else 1
    if k < 2:
        return read_pairs(path, count, "S-parameters")
    if len(data) < count:
        raise RunError("Unable to read %d S-parameters from '%s'." % (count, path))
    rows = []
    for no, toks in data[:count]:
        if len(toks) != 2 * k:
            raise RunError("Line %d of '%s' holds %d numbers; its first line holds %d scans (%d numbers)."
                           % (no, path, len(toks), k, 2 * k))
        try:
            rows.append([float(t) for t in toks])
        except ValueError:
            raise RunError("Line %d of '%s' holds a value that is not a number." % (no, path))
    vals = np.array(rows)
    return (vals[:, 0::2] + 1j * vals[:, 1::2]).mean(axis=1)


def read_eps(path, n_nodes):
    """Node permittivities in "eps_r.out" form (real part, imaginary part
    with its sign); a single line is a constant permittivity."""
    try:
        with open(path, "rb") as fh:
            lines = fh.read().decode("latin-1").splitlines()
    except OSError as e:
        raise open_failed("Unable to open permittivity file '%s'." % path, e)
    vals = []
    for no, line in enumerate(lines, 1):
        s = line.strip()
        if not s or s[0] in "#%":
            continue
        parts = s.split()
        try:
            if len(parts) != 2:
                raise ValueError
            vals.append(complex(float(parts[0]), float(parts[1])))
        except ValueError:
            raise RunError("Line %d of '%s' is not a pair of numbers (real part, imaginary part): '%s'."
                           % (no, path, s))
    if len(vals) == 1:
        vals = vals * n_nodes
    if len(vals) != n_nodes:
        raise RunError("'%s' holds %d permittivities; give one per band node (%d) or a single one."
                       % (path, len(vals), n_nodes))
    return np.array(vals)


def read_table(path, n_nodes):
    """The result table of a run with "table 1": per node the fitted eps'
    and eps'', the bounds of their 68 % intervals, the quality words (a
    list, under "flags") and the RMS misfit in per cent ("rms_percent",
    None in an older table), and with a sweep the best thickness and its
    bounds ("thickness": (d, low, high), else None).  Comment lines ('#')
    are skipped, but an older table's thickness line is read."""
    try:
        with open(path, "rb") as fh:
            lines = fh.read().decode("latin-1").splitlines()
    except OSError as e:
        raise open_failed("Unable to open result table '%s'." % path, e)
    # Read by column name: the first eight columns, then the quality words
    # ("quality", or "flags" in an older table); the RMS misfit and a
    # sweep's thickness where the table has them, further columns read past.
    header = lines[0].strip().split(",") if lines else []
    if header[:8] != TABLE_COLUMNS or len(header) < 9 or header[8] not in ("quality", "flags"):
        raise RunError("'%s' is not a result table of slabfit: its first line is not the table's header." % path)
    ncol = len(header)
    rms_col = header.index("rms_percent") if "rms_percent" in header else None
    new = rms_col is not None
    th_cols = ([header.index(c) for c in TABLE_THICKNESS_COLUMNS]
               if all(c in header for c in TABLE_THICKNESS_COLUMNS) else None)
    thickness = None
    for line in lines[1:]:
        if line.startswith("# thickness_m,"):
            try:
                vals = [float(x) for x in line[len("# thickness_m,"):].split(",")]
            except ValueError:
                vals = []
            if len(vals) == 3:
                thickness = tuple(vals)
    rows = [(no, line) for no, line in enumerate(lines[1:], 2) if line.strip() and not line.startswith("#")]
    if len(rows) != n_nodes:
        raise RunError("'%s' holds %d nodes; the parameter file has %d." % (path, len(rows), n_nodes))
    cols = {k: [] for k in ("eps_real", "eps_loss", "real_low", "real_high", "loss_low", "loss_high")}
    flags, rms = [], []
    for no, line in rows:
        fields = line.split(",")
        try:
            if len(fields) != ncol:
                raise ValueError
            vals = [float(x) for x in fields[:8]]
            if new:
                rms.append(float(fields[rms_col]))
            if th_cols:
                thickness = tuple(float(fields[c]) for c in th_cols)
        except ValueError:
            raise RunError("Line %d of '%s' is not a row of the result table: '%s'." % (no, path, line.strip()))
        for key, v in zip(cols, (vals[1], vals[2], vals[4], vals[5], vals[6], vals[7])):
            cols[key].append(v)
        flags.append([w for w in fields[8].strip().split(";") if w])
    table = {k: np.array(v) for k, v in cols.items()}
    table["flags"] = flags
    table["rms_percent"] = np.array(rms) if new else None
    table["thickness"] = thickness
    return table


def read_sweep(path):
    """The thickness profile of a sweep run ("d_sweep.csv"): every sweep
    thickness d (metres) with the final RMS error (per cent), and the best
    thickness: the one of the lowest RMS error, the first of equal ones, as
    the run chooses it.  Its 68 % interval ("low", "high") is in the result
    table (load_run takes it from there); an older profile's comment line
    holds it too, else they are None."""
    try:
        with open(path, "rb") as fh:
            lines = fh.read().decode("latin-1").splitlines()
    except OSError as e:
        raise open_failed("Unable to open thickness profile '%s'." % path, e)
    if not lines or lines[0].strip() != SWEEP_HEADER:
        raise RunError("'%s' is not a thickness profile of slabfit: its first line is not '%s'."
                       % (path, SWEEP_HEADER))
    d, rms, best = [], [], None
    for no, line in enumerate(lines[1:], 2):
        s = line.strip()
        if not s:
            continue
        try:
            if s.startswith(SWEEP_BEST_PREFIX):
                vals = [float(x) for x in s[len(SWEEP_BEST_PREFIX):].split(",")]
                if len(vals) != 3:
                    raise ValueError
                best = vals
            elif s.startswith("#"):
                continue
            else:
                vals = [float(x) for x in s.split(",")]
                if len(vals) != 2:
                    raise ValueError
                d.append(vals[0])
                rms.append(vals[1])
        except ValueError:
            raise RunError("Line %d of '%s' is not a line of the thickness profile: '%s'." % (no, path, s))
    if len(d) < 2:
        raise RunError("'%s' holds %d thicknesses; a sweep's profile has at least 2." % (path, len(d)))
    if best is None:
        best = [d[int(np.argmin(rms))], None, None]
    return {"d": np.array(d), "rms": np.array(rms), "best": best[0], "low": best[1], "high": best[2]}


def sweep_matches(sweep, d_sweep):
    """Whether the profile is that of the parameter file's sweep: as many
    thicknesses, from its start to its stop (as the fit holds them, in
    single precision), so an older profile of another sweep is not used."""
    start, stop, n = d_sweep
    f32 = np.float32
    return bool(len(sweep["d"]) == n and f32(sweep["d"][0]) == f32(start) and f32(sweep["d"][-1]) == f32(stop))


def table_matches(table, eps, coax_gap=None):
    """Whether the table holds the fit of these node permittivities (as
    "eps_r.out" rounds them, to seven digits): an older table beside a
    newer result must not lend it its intervals.  With coax_gap the table
    holds their bulk values, formed from the unrounded fit: the gap map can
    magnify the rounding of "eps_r.out" a few times, hence the wider
    tolerance."""
    rel = 1e-6
    if coax_gap is not None:
        eps, rel = coax_bulk(eps, coax_gap), 1e-5

    def close(a, b):
        return np.all(np.abs(a - b) <= rel * np.maximum(np.abs(a), np.abs(b)) + 1e-30)
    return bool(close(table["eps_real"], eps.real) and close(table["eps_loss"], -eps.imag))


def fitted_spectrum(parm_file, eps_file, thickness=None):
    """The model of the fitted permittivity, from slabsim (at the given
    thickness in place of the file's, for a sweep's best one)."""
    exe = os.environ.get("SLABSIM_BIN", "slabsim")
    args = [exe] + (["--thickness", "%.9g" % thickness] if thickness is not None else []) + [parm_file, eps_file]
    try:
        res = subprocess.run(args, capture_output=True, text=True, check=False)
    except OSError as e:
        raise RunError("Unable to run slabsim ('%s'): %s." % (exe, e.strerror))
    if res.returncode != 0:
        raise RunError("slabsim failed: " + (res.stderr.strip() or "exit status %d" % res.returncode))
    return res.stdout


def load_run(parm_file, s21_file, eps_file="eps_r.out", fitted_file=None, table_file=None, use_table=True,
             sweep_file=None):
    """Everything the figures show, as arrays: frequencies, measured and
    fitted S21, node frequencies and node permittivities, the result
    table when there is one (table_file, or "eps_r.csv" beside eps_file)
    that belongs to this fit, and for a run with "d_sweep" its thickness
    profile (sweep_file, or "d_sweep.csv" beside eps_file)."""
    parm = read_parameters(parm_file)
    nf = len(parm["freq"])
    run = dict(parm)
    run["s21_file"] = s21_file
    run["measured"] = read_measured(s21_file, nf)
    run["eps"] = read_eps(eps_file, len(parm["nodes"]))
    run["table"] = None
    if use_table:
        path = table_file or os.path.join(os.path.dirname(eps_file), "eps_r.csv")
        if table_file or os.path.exists(path):
            table = read_table(path, len(parm["nodes"]))
            if table_matches(table, run["eps"], parm["coax_gap"]):
                run["table"] = table
            elif table_file:
                raise RunError("The result table '%s' is not that of '%s'." % (path, eps_file))
            else:
                print("slabplot: '%s' is not the table of '%s'; no intervals drawn." % (path, eps_file),
                      file=sys.stderr)
    run["sweep"] = None
    if parm["d_sweep"] is None:
        if sweep_file:
            raise RunError("Parameter file '%s' does not sweep the thickness ('d_sweep '); the profile '%s' "
                           "belongs to a run that does." % (parm_file, sweep_file))
    else:
        path = sweep_file or os.path.join(os.path.dirname(eps_file), "d_sweep.csv")
        if sweep_file or os.path.exists(path):
            sweep = read_sweep(path)
            if not sweep_matches(sweep, parm["d_sweep"]):
                raise RunError("The thickness profile '%s' is not that of the sweep in '%s'." % (path, parm_file))
            # The table of the same fit holds the thickness with its interval.
            if run["table"] is not None and run["table"]["thickness"] is not None:
                sweep["best"], sweep["low"], sweep["high"] = run["table"]["thickness"]
            run["sweep"] = sweep
            run["d"] = sweep["best"]
        elif fitted_file is None:
            raise RunError("Parameter file '%s' sweeps the thickness: its fit is at the best thickness, which "
                           "the run's profile '%s' holds; it is not there (name it with --sweep FILE)."
                           % (parm_file, path))
        else:
            run["d"] = None  # the reader's stand-in (the sweep's start) is no thickness of this fit
    if fitted_file is None:
        text = fitted_spectrum(parm_file, eps_file, run["sweep"]["best"] if run["sweep"] else None)
        toks = text.split()
        vals = np.array([float(t) for t in toks[: 2 * nf]])
        if len(vals) < 2 * nf:
            raise RunError("slabsim gave fewer than %d values." % nf)
        run["fitted"] = vals[0::2] + 1j * vals[1::2]
    else:
        run["fitted"] = read_pairs(fitted_file, nf, "fitted S-parameters")
    return run


def freq_unit(fmax):
    """(hertz per unit, unit name) that keeps the frequency axis readable."""
    for scale, name in ((1e12, "THz"), (1e9, "GHz"), (1e6, "MHz"), (1e3, "kHz")):
        if fmax >= scale:
            return scale, name
    return 1.0, "Hz"


def length_unit(d):
    """(metres per unit, unit name) for a thickness d: micrometres below a
    millimetre (a terahertz sample), else millimetres; one unit per run, so
    that a figure's subtitle and its axis agree."""
    return (1e-6, "µm") if d is not None and abs(d) < 1e-3 else (1e-3, "mm")


def length_text(d):
    scale, unit = length_unit(d)
    return "%.6g %s" % (d / scale, unit)


def rms_misfit(run):
    """The RMS of measured - fitted over the fitted range (the band nodes'
    span), relative to the measured RMS there: the figure slabfit logs as
    its RMS error; None when no frequency lies in that range."""
    f, nodes = run["freq"], run["nodes"]
    lo, hi = min(nodes[0], nodes[-1]), max(nodes[0], nodes[-1])
    tol = 1e-6 * max(abs(hi - lo), 1.0)
    inside = (f >= lo - tol) & (f <= hi + tol)
    if not inside.any():
        return None
    m, s = run["measured"][inside], run["fitted"][inside]
    return math.sqrt(np.mean(np.abs(m - s) ** 2) / np.mean(np.abs(m) ** 2))


def phase_less_delay_deg(measured, fitted, freq, inside):
    """Both unwrapped phases (degrees, as unwrapped_phases_deg gives them)
    less the one straight line a + b f that fits the measured phase over the
    fitted range (least squares), and the delay that line stands for,
    -b / 360 in seconds.  What is left is what the slab adds to a plain
    delay: its dispersion, the ripple of its echoes, and the misfit."""
    pm, ps = unwrapped_phases_deg(measured, fitted)
    f = np.asarray(freq, dtype=float)
    use = inside if np.count_nonzero(inside) >= 2 else np.ones(len(f), dtype=bool)
    if np.count_nonzero(use) < 2:
        return pm, ps, 0.0
    x0 = f[use].mean()
    b, a = np.polyfit(f[use] - x0, pm[use], 1)
    line = a + b * (f - x0)
    return pm - line, ps - line, -b / 360.0


def delay_text(tau):
    for scale, unit in ((1e-9, "ns"), (1e-12, "ps")):
        if abs(tau) >= scale:
            return "%.4g %s" % (tau / scale, unit)
    return "%.4g fs" % (tau / 1e-15)


def _db(x):
    with np.errstate(divide="ignore"):
        return 20.0 * np.log10(np.abs(x))


def _wrapped_phase_deg(s):
    """Phase in degrees in (-180, 180], with a break (NaN) where it wraps so
    that no vertical line is drawn across the plot."""
    ph = np.degrees(np.angle(s))
    jumps = np.abs(np.diff(ph)) > 180.0
    out = ph.astype(float).copy()
    idx = np.nonzero(jumps)[0]
    return np.insert(out, idx + 1, np.nan), idx


def _with_breaks(x, idx):
    return np.insert(np.asarray(x, dtype=float), idx + 1, np.nan)


def unwrapped_phases_deg(measured, fitted):
    """The phases of measured and fitted S21 in degrees, each unwrapped
    along frequency (no step of more than 180 degrees between neighbours).
    Unwrapping starts from each curve's principal value, so two curves that
    start near +-180 degrees could start a whole turn apart; the fitted one
    is moved by whole turns to start within half a turn of the measured one,
    which changes no value of S21."""
    pm = np.degrees(np.unwrap(np.angle(measured)))
    ps = np.degrees(np.unwrap(np.angle(fitted)))
    if len(pm) and len(ps):
        ps = ps + 360.0 * np.round((pm[0] - ps[0]) / 360.0)
    return pm, ps


def _style_axis(ax):
    ax.grid(True, which="major", color="#d0d0d0", lw=0.6)
    ax.grid(True, which="minor", color="#ececec", lw=0.4)
    ax.xaxis.set_minor_locator(AutoMinorLocator())
    ax.yaxis.set_minor_locator(AutoMinorLocator())
    ax.tick_params(labelsize=9)


def _mark_nodes(ax, nodes_ghz, top=False):
    for x in nodes_ghz:
        ax.axvline(x, **NODE_LINE_STYLE)
    if top:
        # x in data units, y in axes units: on the top edge of the panel.
        ax.plot(nodes_ghz, np.ones(len(nodes_ghz)), transform=ax.get_xaxis_transform(), **NODE_MARK_STYLE)


def _subtitle(run):
    parts = [os.path.basename(run["s21_file"])]
    if run.get("d"):
        parts.append("d = " + length_text(run["d"]))
    if run.get("cutoff"):
        parts.append("TE10, fc = %.4g GHz" % (run["cutoff"] * 1e-9))
    if run.get("air_ref"):
        parts.append("H (air_ref 1)")
    if run.get("coax_gap"):
        parts.append("coaxial air gaps")
    parts.append("%d band nodes" % len(run["nodes"]))
    return ", ".join(parts)


def _legend_outside(ax):
    """The panel's legend to the right of it, where it covers no data (the
    last nodes' error bars sat under a legend inside the axes)."""
    handles, labels = ax.get_legend_handles_labels()
    if handles:
        ax.legend(handles, labels, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0,
                  fontsize=8, framealpha=0.9)


# The quality words of the result table, each with a mark of its own drawn
# around the flagged node (one ring per word, widening, so that a node with
# several words shows them all and no text can run over its neighbours or
# out of the axes); the legend names them.
FLAG_MARKS = {
    "misfit": dict(marker="o", mec="#b00020"),
    "edge_real": dict(marker="s", mec="#6a1b9a"),
    "edge_loss": dict(marker="D", mec="#ef6c00"),
    "below_noise": dict(marker="v", mec="#455a64"),
    "ambiguous": dict(marker="X", mec="#00838f"),
}


def _flag_style(word, ring):
    style = dict(FLAG_MARKS.get(word, dict(marker="P", mec="#333333")))
    style.update(ms=9 + 4 * ring, mfc="none", mew=1.4, ls="none", zorder=3, label="flagged: " + word)
    return style


def _draw_flags(axes_values, fghz, flags):
    """Marks every node's quality words on each (axis, values) pair."""
    words = []
    for f in flags:
        for w in f:
            if w not in words:
                words.append(w)
    for word in words:
        idx = [k for k, f in enumerate(flags) if word in f]
        for ax, y in axes_values:
            # The ring of a word at a node: its place among that node's
            # words; the legend names each word once.
            for n, ring in enumerate(sorted(set(flags[k].index(word) for k in idx))):
                at = [k for k in idx if flags[k].index(word) == ring]
                style = _flag_style(word, ring)
                if n:
                    style["label"] = "_" + style["label"]
                ax.plot(fghz[at], y[at], **style)


def _tan_interval(er, ei, table):
    """Bounds of tan delta = eps''/eps' from the table's intervals: the
    smallest loss over the largest eps' and the other way round (eps' > 0;
    an open or non-positive bound leaves that side open)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        lo = np.where(table["real_high"] > 0, table["loss_low"] / table["real_high"], np.nan)
        hi = np.where(table["real_low"] > 0, table["loss_high"] / table["real_low"], np.nan)
    return lo, hi


def permittivity_figure(run, title=None):
    """eps', eps'' and tan delta at the band nodes, with the table's 68 %
    intervals (or a note that there are none) and quality words, and the
    RMS misfit of the fit in the subtitle."""
    scale, unit = freq_unit(max(np.max(np.abs(run["freq"])), np.max(np.abs(run["nodes"]))))
    fghz = run["nodes"] / scale
    er = run["eps"].real
    ei = -run["eps"].imag  # eps = eps' - j eps'': the loss is minus the stored imaginary part
    with np.errstate(divide="ignore", invalid="ignore"):
        tan = np.where(er != 0, ei / er, np.nan)
    fig = Figure(figsize=(8.2, 7.2), dpi=150, layout="constrained")
    axes = fig.subplots(3, 1, sharex=True)
    table = run.get("table")
    # With the coaxial air-gap correction the fit's values are those of the
    # line as if the sample filled it (apparent); the table's are the
    # sample's own (bulk), and the intervals and flags belong to those.
    bulk = table is not None and run.get("coax_gap") is not None
    style = dict(marker="o", ms=5, lw=1.3, label="fitted, apparent (filled line)" if bulk else "fitted")
    axes[0].plot(fghz, er, color="#1f4e9a", **style)
    axes[0].set_ylabel(LABEL_EPS_REAL, fontsize=12)
    axes[1].plot(fghz, ei, color="#d1495b", **style)
    axes[1].set_ylabel(LABEL_EPS_IMAG, fontsize=12)
    axes[2].plot(fghz, tan, color="#2e8540", **style)
    if bulk:
        er, ei = table["eps_real"], table["eps_loss"]
        with np.errstate(divide="ignore", invalid="ignore"):
            tan = np.where(er != 0, ei / er, np.nan)
        bstyle = dict(marker="D", ms=5, lw=1.3, ls="--", label=BULK_LABEL)
        for ax, y, color in zip(axes, (er, ei, tan), ("#0b2a5c", "#7a1020", "#14532d")):
            ax.plot(fghz, y, color=color, **bstyle)
    if table is not None:
        # Error bars from the 68 % intervals (an unbounded side is left
        # open), tan delta's from the two intervals, and the quality words.
        tan_lo, tan_hi = _tan_interval(er, ei, table)
        for ax, y, lo, hi in ((axes[0], er, table["real_low"], table["real_high"]),
                              (axes[1], ei, table["loss_low"], table["loss_high"]),
                              (axes[2], tan, tan_lo, tan_hi)):
            with np.errstate(invalid="ignore"):
                yerr = np.array([np.where(np.isfinite(lo), np.maximum(y - lo, 0), 0),
                                 np.where(np.isfinite(hi), np.maximum(hi - y, 0), 0)])
            ax.errorbar(fghz, y, yerr=yerr, **INTERVAL_STYLE)
        if any(table["flags"]):
            _draw_flags(((axes[0], er), (axes[1], ei)), fghz, table["flags"])
    ref = run.get("reference")
    if ref is not None:
        rr, ri = ref.real, -ref.imag
        with np.errstate(divide="ignore", invalid="ignore"):
            rt = np.where(rr != 0, ri / rr, np.nan)
        rstyle = dict(marker="s", ms=7, mfc="none", mec="#333333", ls="none", label=run["reference_label"])
        for ax, y in zip(axes, (rr, ri, rt)):
            ax.plot(fghz, y, **rstyle)
    axes[2].set_ylabel(LABEL_TAN, fontsize=11)
    axes[2].set_xlabel(LABEL_FREQ % unit, fontsize=10)
    for ax in axes:
        _style_axis(ax)
        # A flat curve should look flat, not like noise blown up to fill the axis.
        lo, hi = ax.get_ylim()
        mid, span = 0.5 * (lo + hi), hi - lo
        if span < 0.02 * max(abs(mid), 1e-12):
            half = 0.01 * max(abs(mid), 1e-12)
            ax.set_ylim(mid - half, mid + half)
    _legend_outside(axes[0])  # every entry is drawn on the top panel
    fig.suptitle(title or "Fitted permittivity ε = ε′ − jε″", fontsize=12)
    sub = _subtitle(run)
    rel = rms_misfit(run) if run.get("fitted") is not None else None
    if rel is not None:
        sub += ", RMS misfit %.2f %%" % (100 * rel)
    if table is None:
        sub += "\n" + NO_TABLE_NOTE  # in the title, where it covers no point
    axes[0].set_title(sub, fontsize=9, color="#555555")
    return fig


def s21_figure(run, title=None, wrapped_phase=False, phase=None):
    """Measured against fitted S21 (or H): magnitude, phase and residual.
    The phase (phase=) is "delay" (the default: less the straight line of
    the measured phase, the delay), "unwrapped" or "wrapped"
    (wrapped_phase=True is "wrapped")."""
    phase = phase or ("wrapped" if wrapped_phase else "delay")
    if phase not in PHASE_MODES:
        raise ValueError("phase must be one of %s" % ", ".join(PHASE_MODES))
    scale, unit = freq_unit(max(np.max(np.abs(run["freq"])), np.max(np.abs(run["nodes"]))))
    f = run["freq"] / scale
    m, s = run["measured"], run["fitted"]
    nodes = run["nodes"] / scale
    label_mag, label_delay, label_phase, label_wrapped = s21_labels(run)
    fig = Figure(figsize=(8.2, 8.0), dpi=150, layout="constrained")
    axes = fig.subplots(3, 1, sharex=True, gridspec_kw=dict(height_ratios=[1.0, 1.2, 0.8]))
    axes[0].plot(f, _db(m), **MEASURED_STYLE)
    axes[0].plot(f, _db(s), **FITTED_STYLE)
    axes[0].set_ylabel(label_mag, fontsize=10)
    lo, hi = min(nodes[0], nodes[-1]), max(nodes[0], nodes[-1])
    tol = 1e-6 * max(abs(hi - lo), 1e-12)
    inside = (f >= lo - tol) & (f <= hi + tol)
    if phase == "wrapped":
        pm, im = _wrapped_phase_deg(m)
        ps, is_ = _wrapped_phase_deg(s)
        axes[1].plot(_with_breaks(f, im), pm, **MEASURED_STYLE)
        axes[1].plot(_with_breaks(f, is_), ps, **FITTED_STYLE)
        axes[1].set_ylabel(label_wrapped, fontsize=10)
        if len(im) or len(is_):
            # The phase wraps: show the whole circle.
            axes[1].set_ylim(-190, 190)
            axes[1].set_yticks([-180, -90, 0, 90, 180])
    elif phase == "unwrapped":
        pm, ps = unwrapped_phases_deg(m, s)
        axes[1].plot(f, pm, **MEASURED_STYLE)
        axes[1].plot(f, ps, **FITTED_STYLE)
        axes[1].set_ylabel(label_phase, fontsize=10)
    else:
        pm, ps, tau = phase_less_delay_deg(m, s, run["freq"], inside)
        axes[1].plot(f, pm, **MEASURED_STYLE)
        axes[1].plot(f, ps, **FITTED_STYLE)
        axes[1].set_ylabel(label_delay, fontsize=10)
        axes[1].set_title("straight line removed: delay %s" % delay_text(tau), loc="right", fontsize=8,
                          color="#555555")
    resid = m - s
    axes[2].plot(f, _db(resid), color="#444444", lw=1.0)
    axes[2].set_ylabel(LABEL_RESID, fontsize=10)
    axes[2].set_xlabel(LABEL_FREQ % unit, fontsize=10)
    # The misfit over the fitted range relative to the measured level, the
    # figure slabfit logs as its RMS error: above the panel, clear of the trace.
    rel = rms_misfit(run)
    if rel is not None:
        axes[2].set_title("RMS misfit %.2f %% of RMS |%s|" % (100 * rel, quantity(run)), loc="right",
                          fontsize=8, color="#555555")
    half_step = 0.5 * abs(f[-1] - f[0]) / max(len(f) - 1, 1)
    for i, ax in enumerate(axes):
        _style_axis(ax)
        _mark_nodes(ax, nodes, top=(i == 0))
        # Frequencies outside the band nodes take no part in the fit (a
        # node's single-precision rounding is no such frequency).
        label = OUTSIDE_LABEL if i == 0 else "_" + OUTSIDE_LABEL
        if f[0] < lo - half_step:
            ax.axvspan(f[0], lo, color="#eeeeee", zorder=0, label=label)
            label = "_" + OUTSIDE_LABEL
        if f[-1] > hi + half_step:
            ax.axvspan(hi, f[-1], color="#eeeeee", zorder=0, label=label)
        ax.set_xlim(f[0], f[-1])
    _legend_outside(axes[0])
    fig.suptitle(title or "Measured and fitted %s" % quantity(run), fontsize=12)
    # A long subtitle (a thickness from the sweep, "air_ref 1") would run
    # past the figure's edge on one line: the node caption then takes a
    # second one.
    sub = _subtitle(run)
    sep = "; " if len(sub) + len(NODE_CAPTION) < 96 else "\n"
    axes[0].set_title(sub + sep + NODE_CAPTION, fontsize=9, color="#555555")
    return fig


def thickness_figure(run, title=None):
    """The thickness profile of a sweep: the final RMS error of the fit at
    every sweep thickness, the best one and its 68 % interval, in the unit
    of the subtitle's thickness."""
    sw = run["sweep"]
    scale, unit = length_unit(sw["best"])
    k_d = 1.0 / scale
    fig = Figure(figsize=(7.0, 4.2), dpi=150, layout="constrained")
    ax = fig.subplots(1, 1)
    if sw["low"] is not None:
        ax.axvspan(sw["low"] * k_d, sw["high"] * k_d, **SWEEP_INTERVAL_STYLE)
        legend = "d = %s (68 %%: %.6g to %.6g %s)" % (length_text(sw["best"]), sw["low"] * k_d,
                                                   sw["high"] * k_d, unit)
    else:
        legend = "d = %s" % length_text(sw["best"])  # the interval is in the result table ("table 1")
    ax.plot(sw["d"] * k_d, sw["rms"], **PROFILE_STYLE)
    k = int(np.argmin(np.abs(sw["d"] - sw["best"])))
    ax.plot([sw["best"] * k_d], [sw["rms"][k]], **BEST_STYLE)
    ax.set_xlabel(LABEL_THICKNESS % unit, fontsize=10)
    ax.set_ylabel(LABEL_SWEEP_RMS, fontsize=10)
    # A sweep around the minimum rises to both sides: the top middle is free.
    ax.legend(loc="upper center", fontsize=8, framealpha=0.9, title_fontsize=8, title=legend)
    _style_axis(ax)
    ax.set_xlim(sw["d"][0] * k_d, sw["d"][-1] * k_d)
    fig.suptitle(title or "Thickness sweep", fontsize=12)
    ax.set_title(_subtitle(run), fontsize=9, color="#555555")
    return fig


def make_figures(run, title=None, wrapped_phase=False, phase=None):
    figs = {"permittivity": permittivity_figure(run, title),
            "s21": s21_figure(run, title, wrapped_phase, phase=phase)}
    if run.get("sweep") is not None:
        figs["thickness"] = thickness_figure(run, title)
    return figs


DESCRIPTION = """\
Report figures of a slabfit run.  From the parameter file, the measured S21
file and the fitted node permittivities it draws PREFIX_permittivity.EXT
(eps', eps'' and the loss tangent at the band nodes versus frequency) and
PREFIX_s21.EXT (measured and fitted |S21| and phase, and the residual); for
a run with "d_sweep", PREFIX_thickness.EXT (the RMS error at each sweep
thickness, the best one and its 68 % interval, from d_sweep.csv).  The
result table (eps_r.csv) adds the intervals and flags; with "coax_gap" its
bulk values are drawn beside the fitted apparent ones.  The fitted spectrum
is computed by slabsim: the one named by SLABSIM_BIN, else the one beside
slabplot, else slabsim on PATH.  The written files are listed on standard
output."""

EPILOG = """\
Exit status:
  0    the figures were written
  1    a file was refused or not written (one message on standard error)
  2    a command-line error (the usage line on standard error)"""


def missing_plotting_message():
    """The one line a run prints when matplotlib or numpy cannot be imported."""
    return ("slabplot: %s (%s) cannot import %s; install matplotlib and numpy for it: "
            "apt-get install python3-matplotlib python3-numpy (Debian, Ubuntu), "
            "or python3 -m pip install matplotlib numpy."
            % (os.path.basename(sys.executable) or "python3", sys.executable, MISSING_MODULE))


class _Parser(argparse.ArgumentParser):
    """The help opens with a one-line "Usage:" (the options follow in full),
    as help2man reads it for the manual page; the usage line of an error
    stays argparse's own."""

    def format_help(self):
        saved = self.usage
        self.usage = "%(prog)s [options] parm_file s21_file [eps_file]"
        try:
            text = super().format_help()
        finally:
            self.usage = saved
        return "Usage:" + text[len("usage:"):] if text.startswith("usage:") else text


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    p = _Parser(prog="slabplot", description=DESCRIPTION, epilog=EPILOG,
                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version="slabplot " + VERSION,
                   help="write the version to standard output and exit")
    p.add_argument("parm_file", help="the parameter file the fit read")
    p.add_argument("s21_file", help="the measured S21 pairs the fit read")
    p.add_argument("eps_file", nargs="?", default="eps_r.out", help="fitted node permittivities (default eps_r.out)")
    p.add_argument("-o", "--output", default="slabplot", metavar="PREFIX",
                   help="file name prefix (default slabplot): PREFIX_permittivity.png, PREFIX_s21.png")
    p.add_argument("--format", default="png", help="comma-separated list of png, svg, pdf (default png)")
    p.add_argument("--fitted", metavar="FILE", help="fitted S21 pairs (slabsim's output) instead of running slabsim")
    p.add_argument("--title", help="figure title")
    p.add_argument("--reference", metavar="EPS_FILE",
                   help="permittivities to show beside the fit (same format as eps_r.out), e.g. known values")
    p.add_argument("--reference-label", default="reference", metavar="TEXT", help="legend text for --reference")
    p.add_argument("--table", metavar="FILE",
                   help="result table of the fit (default: eps_r.csv beside the eps file, when it is there)")
    p.add_argument("--no-table", action="store_true", help="draw no intervals even when a result table is there")
    p.add_argument("--sweep", metavar="FILE",
                   help="thickness profile of a run with d_sweep (default: d_sweep.csv beside the eps file)")
    p.add_argument("--phase", choices=PHASE_MODES, default=None,
                   help="the phase panel: delay (default: the phase less the straight line of the measured "
                        "phase, whose delay the panel states), unwrapped (the whole phase, continuous along "
                        "frequency) or wrapped (to (-180, 180] degrees)")
    p.add_argument("--wrapped-phase", action="store_true", help="the same as --phase wrapped")
    # Help and version as the first argument win whatever follows.
    if argv[:1] in (["-h"], ["--help"]):
        p.print_help()
        return 0
    if argv[:1] == ["--version"]:
        print("slabplot " + VERSION)
        return 0
    # An option it does not know is told as the other tools tell it.
    args, extra = p.parse_known_args(argv)
    unknown = [a for a in extra if a.startswith("-") and a != "-"]
    if unknown:
        print("Unknown option '%s'." % unknown[0], file=sys.stderr)
        p.print_usage(sys.stderr)
        return 2
    if extra:
        p.error("unrecognized arguments: %s" % " ".join(extra))
    formats = [x.strip().lower() for x in args.format.split(",") if x.strip()]
    bad = [x for x in formats if x not in ("png", "svg", "pdf")]
    if bad or not formats:
        p.error("unknown format '%s' (png, svg, pdf)" % ",".join(bad or [args.format]))
    if MISSING_MODULE:
        print(missing_plotting_message(), file=sys.stderr)
        return 1
    matplotlib.use("Agg")  # files only: no display needed, none looked for
    try:
        run = load_run(args.parm_file, args.s21_file, args.eps_file, args.fitted, args.table,
                       use_table=not args.no_table, sweep_file=args.sweep)
        if args.reference:
            run["reference"] = read_eps(args.reference, len(run["nodes"]))
            run["reference_label"] = args.reference_label
        figs = make_figures(run, args.title, wrapped_phase=args.wrapped_phase, phase=args.phase)
        for name, fig in figs.items():
            for ext in formats:
                path = "%s_%s.%s" % (args.output, name, ext)
                try:
                    fig.savefig(path)
                except OSError as e:
                    raise RunError("Unable to write '%s': %s." % (path, e.strerror or e))
                print(path)
    except RunError as e:
        print(str(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
