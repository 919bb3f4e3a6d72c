"""Reads a window's pixels straight from the X server (libX11 through ctypes), fast enough to
poll for a page's first paint."""
import ctypes
import os

_X = ctypes.cdll.LoadLibrary("libX11.so.6")
_X.XOpenDisplay.restype = ctypes.c_void_p
_X.XOpenDisplay.argtypes = [ctypes.c_char_p]
_X.XGetImage.restype = ctypes.c_void_p
_X.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                         ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_X.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
_X.XDestroyImage.argtypes = [ctypes.c_void_p]
_X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# A window that is not viewable yet answers with an error; Xlib's default handler would end us.
_IGNORE = _ERROR_HANDLER(lambda display, event: 0)
_X.XSetErrorHandler(_IGNORE)

_Z_PIXMAP = 2
_ALL_PLANES = 0xFFFFFFFFFFFFFFFF


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Display:
    def __init__(self):
        self._display = _X.XOpenDisplay(os.environ["DISPLAY"].encode())
        if not self._display:
            raise RuntimeError("cannot open the display")

    def colours(self, window):
        """How many colours the window shows now; 0 when it cannot be read."""
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = (ctypes.c_uint() for _ in range(4))
        if not _X.XGetGeometry(self._display, window, ctypes.byref(root), ctypes.byref(x),
                               ctypes.byref(y), ctypes.byref(width), ctypes.byref(height),
                               ctypes.byref(border), ctypes.byref(depth)):
            return 0
        image = _X.XGetImage(self._display, window, 0, 0, width.value, height.value,
                             _ALL_PLANES, _Z_PIXMAP)
        _X.XSync(self._display, 0)
        if not image:
            return 0
        try:
            img = _XImage.from_address(image)
            if img.bits_per_pixel != 32:
                return 0
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            return len(set(memoryview(data).cast("I")))
        finally:
            _X.XDestroyImage(image)
