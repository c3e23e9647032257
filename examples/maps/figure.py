#!/usr/bin/env python3
"""The map figure of a slabmap NetCDF map: eps' and eps'' at one frequency
and the thickness, flagged pixels grey (slabfit.plot_map).

    figure.py map.nc figure.png [--freq HZ]
"""

import argparse

import xarray as xr

import slabfit


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("map", help="the NetCDF map of slabmap (or fit_many's output=)")
    ap.add_argument("figure", help="the image to write (PNG, SVG, PDF: by its ending)")
    ap.add_argument("--freq", type=float, default=0.75e12, help="the frequency of the eps maps, Hz")
    a = ap.parse_args()
    with xr.open_dataset(a.map) as ds:
        fig = slabfit.plot_map(ds.load(), freq_hz=a.freq, title="synthetic THz image")
    fig.savefig(a.figure, dpi=110)


if __name__ == "__main__":
    main()
