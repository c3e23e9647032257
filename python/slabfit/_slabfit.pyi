"""The compiled core (python/src/module.cpp): the program's reader, model,
searches and fit.  The package's functions (slabfit.fit, ...) are the
interface; this is what they call.

Every call that enters the core releases the interpreter lock and then
waits for the core's one process-wide lock, so calls from several threads
are safe and run one at a time.  A failure raises ValueError (refused
input), MemoryError (memory ran out), RuntimeError (the GPU or its
runtime failed) or OSError (an output file could not be written), with the
program's message."""

from typing import Any, Dict, List, Optional, Tuple

import numpy as np

#: The GPU runtime the module was built with: "CUDA" or "host emulation".
gpu_backend: str

class Definition:
    """One run definition, read from a parameter file as the program reads it."""

    def __init__(self, parm_file: str) -> None: ...
    @property
    def n_freq(self) -> int: ...
    @property
    def n_nodes(self) -> int: ...
    @property
    def log(self) -> str: ...
    def node_freq(self) -> np.ndarray: ...
    def fit(self, s21: np.ndarray, backend: Optional[str] = None, keep_errors: bool = False,
            output: Optional[str] = None, table: Optional[str] = None,
            scan_var: Optional[np.ndarray] = None,
            sigma: Optional[np.ndarray] = None, sigma_correlation: float = 1.0,
            s11: Optional[np.ndarray] = None) -> Dict[str, Any]: ...
    def simulate(self, eps: np.ndarray) -> np.ndarray: ...
    def simulate_medium(self, eps: np.ndarray,
                        mu: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]: ...

def fit_file(parm_file: str, s21_file: str, output: Optional[str] = None,
             keep_errors: bool = False, table: Optional[str] = None) -> Dict[str, Any]: ...

def evaluate_model(name: str, params: List[float], freq_hz: np.ndarray) -> np.ndarray: ...
def model_parameters() -> Dict[str, List[str]]: ...
