"""Type stub of the keldra extension module."""

from typing import Iterator, Sequence, SupportsFloat, SupportsIndex, final

__all__ = ["Prediction", "Engine", "PredictionIterator"]

@final
class Prediction:
    """Locally optimal Z-DNA subsequences."""

    def __new__(
        cls,
        start: Sequence[SupportsIndex],
        end: Sequence[SupportsIndex],
        kdscore: Sequence[SupportsFloat | SupportsIndex],
        sequence: Sequence[str],
        conformation: Sequence[str],
    ) -> Prediction: ...
    @property
    def start(self) -> tuple[int, ...]:
        """Zero-based start coordinates."""
    @property
    def end(self) -> tuple[int, ...]:
        """Exclusive end coordinates."""
    @property
    def kdscore(self) -> tuple[float, ...]:
        """Keldra scores."""
    @property
    def sequence(self) -> tuple[str, ...]:
        """Window sequences in uppercase ASCII."""
    @property
    def conformation(self) -> tuple[str, ...]:
        """Anti/syn conformations for each window."""
    def __len__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]
    def __reduce__(
        self,
    ) -> tuple[
        type[Prediction],
        tuple[tuple[int, ...], tuple[int, ...], tuple[float, ...], tuple[str, ...], tuple[str, ...]],
    ]: ...

@final
class Engine:
    """Validated, immutable Keldra parameters.

    Window lengths are in dinucleotides. Only scores at least `threshold` are
    returned. `wrap` enables circular sequences. Instances can be shared across
    threads and pickled; each prediction call or iterator uses separate buffers.
    """

    def __new__(
        cls,
        mindn: SupportsIndex,
        maxdn: SupportsIndex,
        threshold: SupportsFloat | SupportsIndex = 0.0,
        wrap: bool = False,
    ) -> Engine: ...
    @property
    def mindn(self) -> int: ...
    @property
    def maxdn(self) -> int: ...
    @property
    def threshold(self) -> float: ...
    @property
    def wrap(self) -> bool: ...
    def predict(self, sequence: bytes) -> Prediction:
        """Return a Prediction with starts, ends, scores, sequences, and conformations.

        Input must be bytes containing ASCII A, C, G, T, or N (case insensitive).
        Coordinates are zero based, with exclusive ends. Empty input yields an
        empty Prediction. Computation runs detached from the Python interpreter.
        """
    def stream(self, sequence: bytes, chunk: SupportsIndex = 1024) -> PredictionIterator:
        """Stream predictions for up to `chunk` start positions per chunk."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]
    def __reduce__(self) -> tuple[type[Engine], tuple[int, int, float, bool]]: ...

@final
class PredictionIterator:
    """An iterator of prediction chunks, safe for concurrent consumers."""

    def __iter__(self) -> Iterator[Prediction]: ...
    def __next__(self) -> Prediction: ...
    def consume(self) -> Prediction:
        """Return all remaining predictions, or raise StopIteration if exhausted."""
