"""Try the bridge here: type after a dot for completions, rest the mouse on
a name for its hover, type inside a call's parentheses for signature help.
The other tabs are modules of their own: import them, edit them (an unsaved
tab is marked with a dot; Ctrl+S saves it) and watch this tab follow."""

import shapes
from text_tools import greet

disc = shapes.Circle(1.5)
print(greet("world", excited=True))
print(disc.area())
