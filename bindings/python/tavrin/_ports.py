"""The machine's serial ports as records in the shape of pyserial's ListPortInfo, from the
library's ListPortDetails (what is behind each port, and its stable names)."""

from __future__ import annotations

import ctypes
import os
from typing import Dict, List, Optional

class ListPortInfo(tuple):
    """One serial port: a (port, device) tuple as list_ports() has always given, e.g.
    ('/dev/ttyUSB0', 'ftdi_sio'), with pyserial's ListPortInfo attributes beside it.

    device          the name to open: /dev/ttyUSB0, COM3 (also [0])
    name            its last part: ttyUSB0, COM3
    description     what it is: a USB adapter's interface or product string (Linux), the
                    friendly name (Windows); else the name, as pyserial gives it
    hwid            pyserial's summary: 'USB VID:PID=0403:6001 SER=A10K3ZQX LOCATION=1-1.2'
                    for a USB port, else the system's hardware id, else 'n/a'
    vid, pid        a USB device's vendor and product ids as ints, else None
    serial_number, location, manufacturer, product, interface   strings, else None
    by_id           Linux: the name under /dev/serial/by-id, the same whichever ttyUSB the
                    kernel gives the adapter: the name to put in a script; else None
    by_path         Linux: the name under /dev/serial/by-path (the same for the same socket)
    driver          the kernel driver (Linux) or the driver's object name (Windows); also [1]
    hardware_id     the system's own: Windows the first hardware id, Linux a PNP device's id
    """

    def __new__(cls, fields: Dict[str, str]) -> "ListPortInfo":
        info = super().__new__(cls, (fields.get("port", ""), fields.get("driver", "")))
        info._fields = dict(fields)

        def text(key: str) -> Optional[str]:
            return fields.get(key) or None

        def number(key: str) -> Optional[int]:
            try:
                return int(fields.get(key, ""), 16)
            except ValueError:
                return None

        info.device = info[0]
        info.driver = info[1]
        info.name = os.path.basename(info.device.replace("\\", "/"))
        info.description = text("description") or info.name
        info.vid = number("vid")
        info.pid = number("pid")
        info.serial_number = text("serial_number")
        info.location = text("location")
        info.manufacturer = text("manufacturer")
        info.product = text("product")
        info.interface = text("interface")
        info.by_id = text("by_id")
        info.by_path = text("by_path")
        info.hardware_id = text("hardware_id")
        info.hwid = info.usb_info() if info.vid is not None else (info.hardware_id or "n/a")
        return info

    def __reduce__(self):
        # Copies and pickles (multiprocessing) are made from the fields, as the tuples were.
        return (ListPortInfo, (self._fields,))

    def usb_description(self) -> str:
        """pyserial's: the interface string, else the product string, else the name."""
        return self.interface or self.product or self.name

    def usb_info(self) -> str:
        """pyserial's hwid of a USB port."""
        pid = f"{self.pid:04X}" if self.pid is not None else "????"
        vid = f"{self.vid:04X}" if self.vid is not None else "????"
        text = f"USB VID:PID={vid}:{pid}"
        if self.serial_number:
            text += f" SER={self.serial_number}"
        if self.location:
            text += f" LOCATION={self.location}"
        return text

    def __str__(self) -> str:
        return f"{self.device} - {self.description}"

    def __repr__(self) -> str:
        by_id = f", by_id={self.by_id!r}" if self.by_id else ""
        return (f"ListPortInfo({self.device!r}, {self.driver!r}, "
                f"description={self.description!r}{by_id})")


def parse_details(text: str) -> List[ListPortInfo]:
    """The records of ListPortDetails' text: a line a port of tab-separated key=value fields;
    keys this binding does not know are passed over."""
    ports = []
    for line in text.split("\n"):
        if not line:
            continue
        fields = dict(field.partition("=")[::2] for field in line.split("\t"))
        ports.append(ListPortInfo(fields))
    return ports


def port_details(lib, fail) -> List[ListPortInfo]:
    """Every port of the machine, from the library; fail(code) raises for a failed listing."""
    needed = ctypes.c_int32(0)
    size = 64 * 1024
    while True:
        buffer = ctypes.create_string_buffer(size)
        count = lib.ListPortDetails(buffer, size, ctypes.byref(needed))
        if count < 0:
            fail(count)
        # The ports may have grown between the calls: ask again with what it needs now.
        if needed.value <= size:
            return parse_details(buffer.value.decode("utf-8", "replace"))
        size = needed.value
