// The bridge program's command protocol: commands on PIPE_COMMAND_OUT, replies on PIPE_REPLY_IN.
//
// A command (BridgeCommand) is one bulk OUT transfer whose first byte is the opcode. I2C addresses
// are in 8-bit form (seven address bits shifted left, bit 0 the read bit), held in a USHORT as the
// device record keeps them; numbers on the wire are big-endian.
//
//   02 addr|1 sub-address... len_hi len_lo   I2C read: the bridge writes the sub-address bytes,
//                                            then reads len bytes, which come back on pipe 1
//   03 addr&~1 data...                       I2C write
//   06                                       resynchronise after a reply that did not come
//   07 sub [arg]                             control: 00 01 power up, 00 00 power down,
//                                            01 output on, 02 output off, 04 f pause notice,
//                                            05 link-speed query (one reply byte)
//
// Demodulator registers are 16-bit values at 16-bit addresses below 0x8000; a read sets 0x80 in
// the high address byte.
//
// Command and reply are two transfers: an exchange that expects a reply (a read with its
// resynchronisation and retry, the link-speed query) holds the receiver's BridgeLock from its
// command to its last reply, so that a thread never takes the reply to another thread's command.
// Commands without a reply need no lock: they take nothing from the reply pipe.
#pragma once

#include "ks.h"
#include "ntddk.h"

// Opcodes of a BridgeCommand.
constexpr UCHAR BRIDGE_OP_I2C_READ = 0x02;
constexpr UCHAR BRIDGE_OP_I2C_WRITE = 0x03;
constexpr UCHAR BRIDGE_OP_RESYNC = 0x06;
constexpr UCHAR BRIDGE_OP_CONTROL = 0x07;

// Sub-commands of BRIDGE_OP_CONTROL.
constexpr UCHAR BRIDGE_CONTROL_POWER = 0x00;      // argument 1 on, 0 off
constexpr UCHAR BRIDGE_CONTROL_OUTPUT_ON = 0x01;  // transport stream on pipe 3 on
constexpr UCHAR BRIDGE_CONTROL_OUTPUT_OFF = 0x02;
constexpr UCHAR BRIDGE_CONTROL_PAUSE = 0x04;       // argument: the pause flag
constexpr UCHAR BRIDGE_CONTROL_LINK_SPEED = 0x05;  // one reply byte, non-zero: high speed

// The read flag in the high byte of a demodulator register address.
constexpr UCHAR DEMOD_REGISTER_READ_FLAG = 0x80;

// Bridge status: vendor request 4, device to host, value 0, index 0, five bytes on the default
// pipe.
constexpr UCHAR BRIDGE_STATUS_REQUEST = 0x04;
constexpr ULONG BRIDGE_STATUS_LENGTH = 5;

// Largest number of data or sub-address bytes in one I2C command.
constexpr ULONG I2C_MAXIMUM_PAYLOAD = 0xFFFF;

// Writes `Count` bytes to the chip at `Address`. The status of the bulk transfer.
NTSTATUS I2cWrite(PKSDEVICE Device, const UCHAR* Data, ULONG Count, USHORT Address);
// Writes `Count` sub-address bytes (may be 0) and reads `ReplyLength` bytes into `Reply`. A reply
// that does not come, or comes short, is asked for once more after a resynchronisation.
NTSTATUS I2cRead(PKSDEVICE Device, const UCHAR* SubAddress, ULONG Count, UCHAR* Reply,
                 ULONG ReplyLength, USHORT Address);

// TRUE when the register's value arrived; otherwise *Value is 0. A read-modify-write asks this,
// so that it writes nothing built from a value it never got.
BOOLEAN ReadDemodRegisterAnswered(PKSDEVICE Device, USHORT Register, USHORT* Value, USHORT Address);
// Always succeeds; a register whose reply never came reads 0.
NTSTATUS ReadDemodRegister(PKSDEVICE Device, USHORT Register, USHORT* Value, USHORT Address);
NTSTATUS WriteDemodRegister(PKSDEVICE Device, USHORT Address, USHORT Register, USHORT Value);

// TRUE when the power-up command was sent without error.
BOOLEAN BridgePowerUp(PKSDEVICE Device);
NTSTATUS BridgePowerDown(PKSDEVICE Device);
NTSTATUS BridgeAnnouncePause(PKSDEVICE Device, BOOLEAN Flag);
// The link-speed reply byte, 0 when the query or its reply failed.
UCHAR QueryHighSpeed(PKSDEVICE Device);
// Reads the five status bytes (a first byte of 1 or 2 reads as 1). Returns TRUE when the request
// FAILED, FALSE when Status holds the answer.
BOOLEAN ReadBridgeStatus(PKSDEVICE Device, UCHAR Status[5]);
