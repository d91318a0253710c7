# The version of a source checkout; the build writes the project's version
# over this file in the wheel.
__version__ = "0+unknown"
