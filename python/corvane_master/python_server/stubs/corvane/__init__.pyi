"""The product's API, as seen by the editor's completion."""

from typing import Any, Dict, List, Optional

__version__: str

class Dataset:
    """A named table of rows held by the kernel."""

    name: str
    columns: List[str]

    def __init__(self, name: str, columns: Optional[List[str]] = None) -> None:
        """Create an empty dataset called ``name``."""
    def add_row(self, row: Dict[str, Any]) -> None:
        """Append one row, a mapping from column name to value."""
    def rows(self) -> List[Dict[str, Any]]:
        """Return every row in insertion order."""

def load_dataset(name: str) -> Dataset:
    """Load the dataset called ``name`` from the current project."""

def save_dataset(dataset: Dataset, overwrite: bool = False) -> str:
    """Store ``dataset`` in the current project and return its path."""

def list_datasets(prefix: str = "") -> List[str]:
    """Names of the project's datasets that start with ``prefix``."""

def notify(message: str, level: str = "info") -> None:
    """Show ``message`` to the user in the product's notification area."""
