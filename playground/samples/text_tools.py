"""Small text helpers."""


def greet(name: str, excited: bool = False) -> str:
    """Return a greeting for `name`, with an exclamation mark if `excited`."""
    mark = "!" if excited else "."
    return f"Hello, {name}{mark}"


def shout(text: str) -> str:
    """`text` in capitals."""
    return text.upper() + "!"
