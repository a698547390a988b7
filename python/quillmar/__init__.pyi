# Types of the package quillmar. Each function the extension offers has its
# line here, with the parameters, kinds and defaults of its signature
# (tests/python/test_package.py checks that they agree).
from typing import Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str

def solve(costs: ArrayLike, *, iterations: int = 5, c_cost: float = 1.0, d_cost: float = 4.0,
          bounds: Optional[ArrayLike] = None, threads: int = 0) -> NDArray[np.uint8]: ...
