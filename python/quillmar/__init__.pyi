# Types of the package quillmar. Each function the extension offers has its
# line here, with the parameters, kinds and defaults of its signature
# (tests/python/test_package.py checks that they agree).
from typing import Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str

class QuillmarWarning(UserWarning): ...

def solve(costs: ArrayLike, *, iterations: int = 5, c_cost: float = 1.0, d_cost: float = 4.0,
          bounds: Optional[ArrayLike] = None, threads: int = 0,
          smoothness: str = "linear") -> NDArray[np.uint8]: ...

def disparity(left: ArrayLike, right: ArrayLike, *, labels: int, min_disparity: int = 0, cost: str = "adcensus",
              truncate: Optional[float] = None, weight: float = 1.0, census_window: int = 7, bt: bool = False,
              bounds: bool = True, tolerance: int = 0, median_window: int = 3, threads: int = 0,
              subpixel: bool = True, unknown: str = "fill",
              channel_order: str = "bgr") -> tuple[NDArray[np.float32], NDArray[np.bool_]]: ...

def point_cloud(disparity: ArrayLike, valid: ArrayLike, *, focal: float, baseline: float, doffs: float = 0.0,
                cx: Optional[float] = None, cy: Optional[float] = None,
                colors: Optional[ArrayLike] = None) -> NDArray[np.float32] | tuple[NDArray[np.float32], NDArray[np.uint8]]: ...

def denoise(image: ArrayLike, *, levels: int = 256, sigma: Optional[float] = None, weight: float = 0.0,
            truncate: float = 0.0, iterations: int = 0, threads: int = 0) -> NDArray[np.uint8]: ...
