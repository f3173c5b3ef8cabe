"""servestatic's ASGI app for granian, which imports it by name: the folder
comes from the environment (SERVESTATIC_ROOT), as granian passes no
arguments to the application."""

import os

from servestatic import ServeStaticASGI

app = ServeStaticASGI(None, root=os.environ["SERVESTATIC_ROOT"])
