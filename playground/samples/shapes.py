"""Plane shapes and their measures."""

import math


class Circle:
    """A circle given by its radius."""

    def __init__(self, radius: float):
        self.radius = radius

    def area(self) -> float:
        """The area enclosed by the circle."""
        return math.pi * self.radius**2

    def perimeter(self) -> float:
        """The length of the circle's boundary."""
        return 2 * math.pi * self.radius


def scale(shape: Circle, factor: float = 2.0) -> Circle:
    """A new circle, `factor` times the size of `shape`."""
    return Circle(shape.radius * factor)
