#!/usr/bin/env python3
"""Acts on the X11 window of a given WM_CLASS the way a user and a window manager do.

Usage: x11_window.py close CLASS            ask it to close (WM_DELETE_WINDOW), as a close button does
       x11_window.py titles CLASS           print the title of each of its windows on the screen
       x11_window.py cover CLASS            put a window of that class over the whole screen, staying after this exits
       x11_window.py top CLASS              whether the topmost window on the screen is one of the class's
       x11_window.py docked CLASS           whether one of its windows is shown inside another's (a tray's)
       x11_window.py tray -                 whether a system tray is there to take icons
       x11_window.py wm -                   whether a window manager runs (it has set _NET_SUPPORTING_WM_CHECK)
       x11_window.py click X,Y              press and release the left button at X,Y on the screen, as a hand does
       x11_window.py press X,Y / release X,Y  the same in two steps, to hold the button between them
       x11_window.py mapped CLASS           print the geometry (x y width height) of each of its viewable windows
Exit status 0 when done, 1 when no such window is mapped yet (top: when another window is topmost).
Uses libX11 through ctypes, so it needs nothing beyond the X11 client libraries.
"""
import ctypes
import ctypes.util
import sys
import time

xlib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = Window
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XInternAtom.restype = Atom
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                            ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
xlib.XGetClassHint.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XClassHint)]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


IsViewable = 2
xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
xlib.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
xlib.XFree.argtypes = [ctypes.c_void_p]
xlib.XGetSelectionOwner.restype = Window
xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, Atom]
xlib.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(Window)]


def windows(display, parent):
    root, up, children, count = Window(), Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
    if not xlib.XQueryTree(display, parent, ctypes.byref(root), ctypes.byref(up), ctypes.byref(children),
                           ctypes.byref(count)):
        return
    for i in range(count.value):
        yield children[i]
        yield from windows(display, children[i])


def matching(display, wanted):
    yield from matching_in(display, xlib.XDefaultRootWindow(display), wanted)


def matching_in(display, parent, wanted):
    """The windows of class `wanted` among parent and the windows below it."""
    for window in [parent] + list(windows(display, parent)):
        hint = XClassHint()
        if xlib.XGetClassHint(display, window, ctypes.byref(hint)) and wanted in (hint.res_name, hint.res_class):
            yield window


def viewable(display, wanted):
    """The windows of class `wanted` that are on the screen, each with its attributes."""
    for window in matching(display, wanted):
        attributes = XWindowAttributes()
        xlib.XGetWindowAttributes(display, window, ctypes.byref(attributes))
        if attributes.map_state == IsViewable:
            yield window, attributes


def close(display, wanted):
    protocols = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
    delete = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    sent = False
    # A window not yet on the screen may be shown after the request and would ignore it: a busy machine can put
    # seconds between creating the window and showing it.
    for window, _ in viewable(display, wanted):
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = protocols
        event.xclient.format = 32
        event.xclient.data[0] = delete
        event.xclient.data[1] = 0  # CurrentTime
        xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        sent = True
    return sent


def titles(display, wanted):
    """Prints the UTF-8 title of every viewable window of the application, one a line."""
    net_name = xlib.XInternAtom(display, b"_NET_WM_NAME", 0)
    utf8 = xlib.XInternAtom(display, b"UTF8_STRING", 0)
    found = False
    for window, _ in viewable(display, wanted):
        kind, fmt, count, after = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        if xlib.XGetWindowProperty(display, window, net_name, 0, 1024, 0, utf8, ctypes.byref(kind), ctypes.byref(fmt),
                                   ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) == 0 and data:
            print(bytes(data[: count.value]).decode("utf-8", "replace"))
            xlib.XFree(data)
            found = True
    return found


xlib.XDefaultScreen.argtypes = [ctypes.c_void_p]
xlib.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XCreateSimpleWindow.restype = Window
xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
xlib.XSetClassHint.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XClassHint)]
xlib.XMapRaised.argtypes = [ctypes.c_void_p, Window]
xlib.XSetCloseDownMode.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
RetainPermanent = 1


def cover(display, name):
    """Maps a window of class `name` over the whole screen, on top, kept by the server after this tool ends."""
    screen = xlib.XDefaultScreen(display)
    window = xlib.XCreateSimpleWindow(display, xlib.XDefaultRootWindow(display), 0, 0,
                                      xlib.XDisplayWidth(display, screen), xlib.XDisplayHeight(display, screen), 0, 0, 0)
    hint = XClassHint(name, name)
    xlib.XSetClassHint(display, window, ctypes.byref(hint))
    xlib.XMapRaised(display, window)
    xlib.XSetCloseDownMode(display, RetainPermanent)
    xlib.XSync(display, 0)
    return True


def top(display, wanted):
    """Whether the topmost viewable window on the screen (the last in stacking order) has the class `wanted`."""
    root, up, children, count = Window(), Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
    if not xlib.XQueryTree(display, xlib.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(up),
                           ctypes.byref(children), ctypes.byref(count)):
        return False
    for i in reversed(range(count.value)):
        attributes = XWindowAttributes()
        xlib.XGetWindowAttributes(display, children[i], ctypes.byref(attributes))
        if attributes.map_state != IsViewable:
            continue
        # Under a window manager the top window is its frame around the application's.
        return any(True for _ in matching_in(display, children[i], wanted))
    return False


def docked(display, wanted):
    """Whether a viewable window of the application has been taken into another program's window: no window
    manager runs, so only a tray reparents a window."""
    root = xlib.XDefaultRootWindow(display)
    for window in matching(display, wanted):
        attributes = XWindowAttributes()
        xlib.XGetWindowAttributes(display, window, ctypes.byref(attributes))
        top, parent, children, count = Window(), Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
        if attributes.map_state == IsViewable and xlib.XQueryTree(
                display, window, ctypes.byref(top), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            if children:
                xlib.XFree(children)
            if parent.value != root:
                return True
    return False


def wm(display):
    check = xlib.XInternAtom(display, b"_NET_SUPPORTING_WM_CHECK", 0)
    kind, fmt, count, after = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.POINTER(ctypes.c_ubyte)()
    found = xlib.XGetWindowProperty(display, xlib.XDefaultRootWindow(display), check, 0, 1, 0, 0, ctypes.byref(kind),
                                    ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                    ctypes.byref(data)) == 0 and count.value > 0
    if data:
        xlib.XFree(data)
    return found


def tray(display):
    selection = xlib.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)
    return xlib.XGetSelectionOwner(display, selection) != 0


xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst") or "libXtst.so.6")
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


def button(display, where, down):
    """Moves the pointer to X,Y, then presses or releases the left button there: the server sends the program the
    same events as for a hand on a mouse, through whatever window manager runs."""
    x, y = (int(value) for value in where.decode().split(","))
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    xlib.XSync(display, 0)
    time.sleep(0.1)
    xtst.XTestFakeButtonEvent(display, 1, 1 if down else 0, 0)
    xlib.XSync(display, 0)
    return True


def click(display, where):
    button(display, where, True)
    time.sleep(0.1)
    return button(display, where, False)


def mapped(display, wanted):
    """Prints x, y, width and height on the screen of each viewable window of class `wanted`: popups as well."""
    root = xlib.XDefaultRootWindow(display)
    found = False
    for window, attributes in viewable(display, wanted):
        x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
        xlib.XTranslateCoordinates(display, window, root, 0, 0, ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
        print(x.value, y.value, attributes.width, attributes.height)
        found = True
    return found


# A window may go while it is looked at (a close sent to one window ends the program that owns the next): Xlib's
# default handler would end this tool with an error, and a close that was done would be taken for one that failed.
ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ignore_errors = ErrorHandler(lambda display, event: 0)
xlib.XSetErrorHandler.argtypes = [ErrorHandler]
xlib.XSetErrorHandler.restype = ctypes.c_void_p


def main():
    command, wanted = sys.argv[1], sys.argv[2].encode()
    xlib.XSetErrorHandler(ignore_errors)
    display = xlib.XOpenDisplay(None)
    if not display:
        print("cannot open the X display", file=sys.stderr)
        return 2
    if command == "close":
        done = close(display, wanted)
    elif command == "cover":
        done = cover(display, wanted)
    elif command == "top":
        done = top(display, wanted)
    elif command == "docked":
        done = docked(display, wanted)
    elif command == "tray":
        done = tray(display)
    elif command == "wm":
        done = wm(display)
    elif command == "click":
        done = click(display, wanted)
    elif command in ("press", "release"):
        done = button(display, wanted, command == "press")
    elif command == "mapped":
        done = mapped(display, wanted)
    else:
        done = titles(display, wanted)
    xlib.XFlush(display)
    xlib.XCloseDisplay(display)
    return 0 if done else 1


if __name__ == "__main__":
    sys.exit(main())
