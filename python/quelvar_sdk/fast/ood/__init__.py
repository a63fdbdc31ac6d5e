"""Shift detection for served models: reference embeddings against live ones.

`OODPipeline` compares the live vectors of one served model and modality with
the reference vectors of its recipe, with this package's isolation forest (how
many live vectors look like outliers of the reference) and its discrepancy
permutation test (whether the two samples come from one distribution). The
forest and the test are imported when a pipeline runs, so importing this
package (or `quelvar_sdk.fast.ood.embeddings`) loads neither.
"""
from typing import Any, Optional, Sequence

from pydantic import BaseModel


class ShiftDetectionResult(BaseModel):
    """One comparison of live vectors with reference vectors.

    `valid` is false when the vectors could not be compared (rows of different
    widths, values that are not finite, too few rows); `error` then says why and
    the measurements are None.
    """

    valid: bool
    error: Optional[str] = None
    n_reference: int
    n_live: int
    shift_detected: Optional[bool] = None
    p_value: Optional[float] = None
    effect_size: Optional[float] = None
    outlier_fraction: Optional[float] = None
    reference_outlier_fraction: Optional[float] = None


def _frozen(value: Any) -> Any:
    """`value` with every list in it, nested ones too, copied into a tuple."""
    if isinstance(value, list):
        return tuple(_frozen(item) for item in value)
    return value


class OODPipeline:
    """Compares live vectors with one set of reference vectors.

    `reference`: the reference rows (a list of one-dimensional arrays, or a
    two-dimensional array). `significance`: the p-value below which a shift is
    reported. The forest is fitted on the reference and its threshold taken
    from the reference rows, so `outlier_fraction` near `contamination` means
    the live vectors look like the reference. `random_state` seeds the forest
    and the permutation test; None (the default) leaves NumPy's process-wide
    generator unseeded, as a serving process shares it.
    """

    def __init__(self, reference: Any, significance: float = 0.05, n_permutations: int = 200,
                 subsample: Optional[int] = 500, n_estimators: int = 100, max_samples: int = 256,
                 contamination: float = 0.1, random_state: Optional[int] = None):
        self.reference = reference
        self.significance = significance
        self.n_permutations = n_permutations
        self.subsample = subsample
        self.n_estimators = n_estimators
        self.max_samples = max_samples
        self.contamination = contamination
        self.random_state = random_state

    @staticmethod
    def _rows(vectors: Any, side: str):
        import numpy as np

        # NumPy reads nested lists in place while it converts their items, and
        # an item's conversion that empties a list under it crashes the
        # interpreter; immutable copies of the lists cannot be emptied.
        rows = np.asarray(_frozen(vectors), dtype=np.float64)
        if rows.ndim != 2:
            raise ValueError(f"{side} vectors must form a two-dimensional array, got {rows.ndim} dimension(s)")
        if len(rows) < 2:
            raise ValueError(f"{side} vectors: at least 2 rows are needed, got {len(rows)}")
        if not np.isfinite(rows).all():
            raise ValueError(f"{side} vectors hold values that are not finite")
        return rows

    def detect_shift(self, live: Any) -> ShiftDetectionResult:
        """Compares `live` (one row per live vector) with the reference.

        An input the forest or the test refuses gives a result with `valid`
        false instead of an error, so one bad modality never stops a pass.
        """
        import numpy as np

        from quelvar_sdk.fast.algorithms.thornel import IsolationForest
        from quelvar_sdk.fast.algorithms.vantic import vantic_test_with_effect_size

        n_reference = len(self.reference) if hasattr(self.reference, "__len__") else 0
        n_live = len(live) if hasattr(live, "__len__") else 0
        try:
            reference = self._rows(self.reference, "reference")
            live_rows = self._rows(live, "live")
            if reference.shape[1] != live_rows.shape[1]:
                raise ValueError(f"reference vectors have {reference.shape[1]} columns, "
                                 f"live vectors {live_rows.shape[1]}")
            forest = IsolationForest(n_estimators=self.n_estimators, max_samples=self.max_samples,
                                     contamination=self.contamination, random_state=self.random_state)
            forest.fit(reference)
            reference_outliers = float(np.mean(forest.predict(reference) == 1))
            live_outliers = float(np.mean(forest.predict(live_rows) == 1))
            effect_size, p_value = vantic_test_with_effect_size(
                reference.astype(np.float32), live_rows.astype(np.float32), n_permutations=self.n_permutations,
                random_state=self.random_state, subsample=self.subsample)
        # The test refuses what it cannot measure with ValueError; the forest's
        # fit meets a column it cannot split as NumPy's OverflowError.
        except (ValueError, OverflowError) as error:
            return ShiftDetectionResult(valid=False, error=f"{type(error).__name__}: {error}",
                                        n_reference=n_reference, n_live=n_live)
        return ShiftDetectionResult(
            valid=True, n_reference=n_reference, n_live=n_live, shift_detected=bool(p_value < self.significance),
            p_value=float(p_value), effect_size=float(effect_size), outlier_fraction=live_outliers,
            reference_outlier_fraction=reference_outliers)


__all__ = ["OODPipeline", "ShiftDetectionResult"]
