-- SPDX-License-Identifier: MIT
-- Wireshark and tshark: the 8-byte header of an os350-host line capture
-- (pcap, link type DLT_USER0 = 147). Load it as a plugin (copy it into the
-- personal Lua plugins folder) or with -X lua_script:os350_capture.lua, and
-- name it as the header protocol of the DLT User entry:
--
--   "User 0 (DLT=147)","mbrtu","8","os350capture","0",""
--
-- The Modbus RTU dissector then decodes the bytes after the header. It
-- tells a request from a reply by their form alone: a function 5 or 6 write
-- and its reply are alike, and are shown as "unknown"; the event field
-- here says which is which. The fields (for filters and -T fields -e):
--
--   os350capture.version    format version (1)
--   os350capture.direction  0 host to line, 1 line to host
--   os350capture.event      request, reply, echo, discarded, late, stray,
--                           timeout, link-down, link-up (0 to 8)
--   os350capture.flags      flag bits; os350capture.truncated: bytes past
--                           those kept were thrown away unrecorded
--   os350capture.exchange   the request's number, counted from 1
local capture = Proto("os350capture", "os350-host line capture")

local directions = { [0] = "host to line", [1] = "line to host" }
local events = {
    [0] = "request", [1] = "reply", [2] = "echo", [3] = "discarded", [4] = "late",
    [5] = "stray", [6] = "timeout", [7] = "link-down", [8] = "link-up",
}

local f_version = ProtoField.uint8("os350capture.version", "Format version", base.DEC)
local f_direction = ProtoField.uint8("os350capture.direction", "Direction", base.DEC, directions)
local f_event = ProtoField.uint8("os350capture.event", "Event", base.DEC, events)
local f_flags = ProtoField.uint8("os350capture.flags", "Flags", base.HEX)
local f_truncated = ProtoField.bool("os350capture.truncated", "Truncated", 8, nil, 0x01)
local f_exchange = ProtoField.uint32("os350capture.exchange", "Exchange", base.DEC)
capture.fields = { f_version, f_direction, f_event, f_flags, f_truncated, f_exchange }

function capture.dissector(tvb, pinfo, tree)
    if tvb:len() < 8 then
        return 0
    end
    local subtree = tree:add(capture, tvb(0, 8))
    subtree:add(f_version, tvb(0, 1))
    subtree:add(f_direction, tvb(1, 1))
    subtree:add(f_event, tvb(2, 1))
    local flags = subtree:add(f_flags, tvb(3, 1))
    flags:add(f_truncated, tvb(3, 1))
    subtree:add(f_exchange, tvb(4, 4))

    local direction = tvb(1, 1):uint()
    local event = events[tvb(2, 1):uint()] or "unknown"
    local exchange = tvb(4, 4):uint()
    subtree:append_text(string.format(", %s, %s, exchange %d",
        directions[direction] or "unknown direction", event, exchange))
    -- Packets without bytes (timeouts, the link's changes) say what they are
    -- in the Info column; the others are the Modbus dissector's.
    pinfo.cols.protocol = "os350"
    pinfo.cols.info = string.format("%s, exchange %d", event, exchange)
    return 8
end
