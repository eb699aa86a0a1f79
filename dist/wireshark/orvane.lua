-- Wireshark and tshark: the Orvane board's reports in USB captures.
--
-- Decodes the 34-byte requests on interrupt endpoint 0x02 and the replies
-- on 0x81 (opcode, addresses, sector, slot, block data, byte count; from
-- the replies the firmware version, the SD card state, the status bits,
-- the start-core size and an erase reported failed), pairs each reply with
-- its request and marks a request whose reply timed out. Works on captures
-- of Linux usbmon (orvane --record, ORVANE_RECORD, Wireshark on Linux) and
-- of USBPcap (Windows).
--
-- Installed in Wireshark's global Lua plugin folder; for one run:
--   tshark -X lua_script:orvane.lua -r session.pcapng -Y orvane -V
--
-- A capture is untrusted input: every length is checked before it is read.

local orvane = Proto("orvane", "Orvane board report")

local REPORT_SIZE = 34

local opcode_names = {
  [0x00] = "status query, second report",
  [0x01] = "read flash block",
  [0x02] = "write flash block",
  [0x03] = "erase sector",
  [0x04] = "status query",
  [0x06] = "start core",
  [0x07] = "FPGA reset",
  [0x08] = "set JTAG slot",
  [0x90] = "memory read",
  [0x92] = "memory write address",
  [0x93] = "memory write data",
  [0x9F] = "memory write end",
  [0xB0] = "set flash read address",
  [0xB1] = "set flash write address",
  [0xF0] = "version query",
  [0xF1] = "start bootloader",
}

-- Opcodes the board answers; the status query's reply follows its second
-- report.
local has_reply = {
  [0x01] = true, [0x02] = true, [0x03] = true, [0x04] = true, [0x06] = true,
  [0x08] = true, [0x90] = true, [0x92] = true, [0x93] = true, [0x9F] = true,
  [0xF0] = true,
}

local f = {
  report = ProtoField.uint8("orvane.report", "Report", base.DEC,
                            { [0] = "request", [1] = "reply" }),
  opcode = ProtoField.uint8("orvane.opcode", "Opcode", base.HEX, opcode_names),
  argument = ProtoField.uint8("orvane.argument", "Argument", base.HEX),
  address = ProtoField.uint32("orvane.address", "Address", base.HEX),
  sector = ProtoField.uint8("orvane.sector", "Sector", base.DEC),
  sector_address = ProtoField.uint32("orvane.sector_address",
                                     "Flash address of the sector", base.HEX),
  slot = ProtoField.uint8("orvane.slot", "Slot", base.DEC),
  count = ProtoField.uint8("orvane.count", "Byte count", base.DEC),
  data = ProtoField.bytes("orvane.data", "Data"),
  firmware = ProtoField.uint8("orvane.firmware", "Firmware version", base.HEX),
  sd_card = ProtoField.uint8("orvane.sd_card", "SD card state", base.HEX),
  sd_inserted = ProtoField.bool("orvane.sd_card.inserted", "SD card inserted"),
  status_first = ProtoField.bool("orvane.status.first",
                                 "First status output (byte 2 not zero)"),
  status_second = ProtoField.bool("orvane.status.second",
                                  "Second status output (byte 3, bit 0)"),
  status_third = ProtoField.bool("orvane.status.third",
                                 "Third status output (byte 4 above 15)"),
  status_fourth = ProtoField.uint8("orvane.status.fourth",
                                   "Fourth status output (byte 11)", base.DEC),
  status_fifth = ProtoField.uint8("orvane.status.fifth",
                                  "Fifth status output (byte 10)", base.DEC),
  core_size = ProtoField.uint24("orvane.core_size", "Start-core size",
                                base.DEC),
  erase_failed = ProtoField.bool("orvane.erase_failed", "Erase failed"),
  echoed_slot = ProtoField.uint8("orvane.echoed_slot", "Echoed slot",
                                 base.DEC),
  request_in = ProtoField.framenum("orvane.request_in", "Request in frame",
                                   base.NONE, frametype.REQUEST),
  reply_in = ProtoField.framenum("orvane.reply_in", "Reply in frame",
                                 base.NONE, frametype.RESPONSE),
  timed_out = ProtoField.bool("orvane.timed_out", "Reply timed out"),
  timeout_in = ProtoField.framenum("orvane.timeout_in",
                                   "Read timed out in frame"),
  short = ProtoField.uint8("orvane.short", "Short report, bytes", base.DEC),
}
orvane.fields = f

local expert_timeout = ProtoExpert.new("orvane.timed_out.expert",
  "The reply to this request timed out", expert.group.RESPONSE_CODE,
  expert.severity.WARN)
local expert_unanswered = ProtoExpert.new("orvane.unanswered.expert",
  "No reply to this request in the capture", expert.group.SEQUENCE,
  expert.severity.NOTE)
local expert_erase = ProtoExpert.new("orvane.erase_failed.expert",
  "The board reported the erase failed", expert.group.RESPONSE_CODE,
  expert.severity.ERROR)
local expert_short = ProtoExpert.new("orvane.short.expert",
  "Shorter than a whole report", expert.group.MALFORMED, expert.severity.WARN)
local expert_echo = ProtoExpert.new("orvane.echo.expert",
  "The echoed slot differs from the requested one",
  expert.group.RESPONSE_CODE, expert.severity.WARN)
orvane.experts = { expert_timeout, expert_unanswered, expert_erase,
                   expert_short, expert_echo }

local usb_transfer_type = Field.new("usb.transfer_type")
local usb_endpoint = Field.new("usb.endpoint_address")
local usb_capdata = Field.new("usb.capdata")
local usb_urb_type = Field.new("usb.urb_type")
local usb_urb_status = Field.new("usb.urb_status")
local usb_irp_direction = Field.new("usb.irp_info.direction")
local usb_usbd_status = Field.new("usb.usbd_status")
local usb_bus = Field.new("usb.bus_id")
local usb_device = Field.new("usb.device_address")

-- What the first pass found, by frame number. Replies name nothing of
-- their request: the board answers in order, so the next reply after a
-- request that has one is its reply.
local requests = {}  -- reply frame -> { frame, opcode, slot }
local replies = {}   -- request frame -> reply frame
local timeouts = {}  -- request frame -> frame of the read that timed out
local timed = {}     -- frame of that read -> request frame
local waiting = {}   -- device -> the request awaiting its reply

function orvane.init()
  requests, replies, timeouts, timed, waiting = {}, {}, {}, {}, {}
end

local function last(field)
  local all = { field() }
  return all[#all]
end

local function device_key()
  local bus, device = last(usb_bus), last(usb_device)
  return tostring(bus and bus.value or "?") .. ":" ..
         tostring(device and device.value or "?")
end

-- For an event without data on the reply endpoint: nil unless it is a
-- completion that failed; then whether it timed out.
local function failed_read()
  local urb_type = last(usb_urb_type)
  if urb_type then
    local kind = urb_type.value
    if kind ~= 0x43 and kind ~= "C" and kind ~= 0x45 and kind ~= "E" then
      return nil
    end
    local status = last(usb_urb_status)
    if not status or status.value == 0 then return nil end
    -- libusb's time-out cancels the URB: ENOENT, or ECONNRESET.
    return status.value == -2 or status.value == -104
  end
  local direction = last(usb_irp_direction)
  if direction and direction.value == 1 then
    local status = last(usb_usbd_status)
    if not status or status.value == 0 then return nil end
    if status.value < 0xC0000000 then return nil end
    return status.value == 0xC0010000 or status.value == 0xC0006000
  end
  return nil
end

local function le32(range, at)
  return range(at, 4):le_uint()
end

local function add_request(tree, report, length, frame)
  local opcode = report(0, 1):uint()
  tree:add(f.opcode, report(0, 1))
  if length < REPORT_SIZE then return opcode end
  if opcode == 0x03 then
    local sector = report(2, 1):uint()
    tree:add(f.sector, report(2, 1))
    tree:add(f.sector_address, report(2, 1), sector * 0x10000):set_generated()
  elseif opcode == 0x06 then
    tree:add(f.slot, report(1, 1))
  elseif opcode == 0x08 then
    tree:add(f.slot, report(2, 1))
  elseif opcode == 0x90 or opcode == 0x92 or opcode == 0xB0 or
         opcode == 0xB1 then
    tree:add_le(f.address, report(2, 4))
  elseif opcode == 0x02 then
    tree:add(f.data, report(2, 32))
  elseif opcode == 0x93 then
    local count = report(1, 1):uint()
    tree:add(f.count, report(1, 1))
    if count >= 1 and count <= 32 then
      tree:add(f.data, report(2, count))
    end
  elseif report(1, 1):uint() ~= 0 then
    tree:add(f.argument, report(1, 1))
  end
  return opcode
end

local function add_reply(tree, report, length, request)
  local opcode = request.opcode
  tree:add(f.opcode, report(0, 1), opcode):set_generated()
  if length < REPORT_SIZE then return end
  if opcode == 0x01 or opcode == 0x90 then
    tree:add(f.data, report(2, 32))
  elseif opcode == 0x03 then
    local failed = report(2, 1):uint() == 0xFF
    local item = tree:add(f.erase_failed, report(2, 1), failed)
    if failed then item:add_proto_expert_info(expert_erase) end
  elseif opcode == 0x04 then
    tree:add(f.status_first, report(2, 1), report(2, 1):uint() ~= 0)
    tree:add(f.status_second, report(3, 1), report(3, 1):bitfield(7, 1) == 1)
    tree:add(f.status_third, report(4, 1), report(4, 1):uint() > 15)
    tree:add(f.status_fourth, report(11, 1))
    tree:add(f.status_fifth, report(10, 1))
  elseif opcode == 0x06 then
    tree:add(f.core_size, report(2, 3))
  elseif opcode == 0x08 then
    local item = tree:add(f.echoed_slot, report(3, 1))
    if request.slot ~= nil and report(3, 1):uint() ~= request.slot then
      item:add_proto_expert_info(expert_echo)
    end
  elseif opcode == 0xF0 then
    tree:add(f.sd_card, report(2, 1))
    tree:add(f.sd_inserted, report(2, 1), report(2, 1):uint() == 0)
    tree:add(f.firmware, report(3, 1))
  end
end

local function name_of(opcode)
  return opcode_names[opcode] or string.format("opcode 0x%02x", opcode)
end

function orvane.dissector(tvb, pinfo, tree)
  local transfer_type = last(usb_transfer_type)
  local endpoint = last(usb_endpoint)
  if not transfer_type or transfer_type.value ~= 1 or not endpoint then
    return
  end
  local address = endpoint.value
  if address ~= 0x02 and address ~= 0x81 then return end
  local frame = pinfo.number
  local key = device_key()
  local data = last(usb_capdata)

  if data == nil then
    if address ~= 0x81 then return end
    local timed_out = failed_read()
    if timed_out == nil then return end
    if not pinfo.visited then
      local request = waiting[key]
      if request and timed_out then
        timeouts[request.frame] = frame
        timed[frame] = request.frame
      end
      waiting[key] = nil
    end
    local request_frame = timed[frame]
    if request_frame then
      local subtree = tree:add(orvane, "Orvane: the read for a reply timed out")
      subtree:add(f.request_in, request_frame):set_generated()
      subtree:add(f.timed_out, true):set_generated()
      pinfo.cols.info:append(" [Orvane reply timed out]")
    end
    return
  end

  local report = data.range
  local length = report:len()
  if length < 1 then return end

  if address == 0x02 then
    local opcode = report(0, 1):uint()
    if not pinfo.visited then
      if has_reply[opcode] then
        local slot = nil
        if opcode == 0x08 and length >= 3 then slot = report(2, 1):uint() end
        waiting[key] = { frame = frame, opcode = opcode, slot = slot }
      elseif opcode == 0x00 and waiting[key] and
             waiting[key].opcode == 0x04 then
        -- The status query's second report: the reply still belongs to
        -- the first.
      elseif opcode == 0x00 or opcode == 0xB0 or opcode == 0xB1 or
             opcode == 0x07 or opcode == 0xF1 then
        -- No reply, and no claim on the next one.
      else
        waiting[key] = nil
      end
    end
    local subtree = tree:add(orvane, report, "Orvane request: " ..
                                             name_of(opcode))
    subtree:add(f.report, 0):set_generated()
    add_request(subtree, report, length, frame)
    if length < REPORT_SIZE then
      subtree:add(f.short, length):add_proto_expert_info(expert_short)
    end
    if replies[frame] then
      subtree:add(f.reply_in, replies[frame]):set_generated()
    elseif timeouts[frame] then
      subtree:add(f.timed_out, true):set_generated():add_proto_expert_info(
        expert_timeout)
      subtree:add(f.timeout_in, timeouts[frame]):set_generated()
    elseif has_reply[opcode] and pinfo.visited then
      -- Only once the whole capture has been read: in a single pass (tshark
      -- without -2) the reply comes later and is not known here yet.
      subtree:add_proto_expert_info(expert_unanswered)
    end
    pinfo.cols.info:set("Orvane request: " .. name_of(opcode))
    return
  end

  -- A reply.
  if not pinfo.visited then
    local request = waiting[key]
    if request then
      requests[frame] = request
      replies[request.frame] = frame
    end
    waiting[key] = nil
  end
  local request = requests[frame]
  local subtree = tree:add(orvane, report, "Orvane reply")
  subtree:add(f.report, 1):set_generated()
  if length < REPORT_SIZE then
    subtree:add(f.short, length):add_proto_expert_info(expert_short)
  end
  if request then
    subtree:append_text(": " .. name_of(request.opcode))
    add_reply(subtree, report, length, request)
    subtree:add(f.request_in, request.frame):set_generated()
    pinfo.cols.info:set("Orvane reply: " .. name_of(request.opcode))
  else
    pinfo.cols.info:set("Orvane reply without a request in the capture")
  end
end

register_postdissector(orvane)
