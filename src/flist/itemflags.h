// Item flags and basis-file types: the per-item change bits that travel with
// every file index and that the log-format lines and hard-link handling read.
// Plain constants only; what sets them is the generator's business.
#pragma once

// Item flags. The low 16 bits travel on the wire with every index (protocol
// 29 and newer); the bits above are local to one process.
constexpr int IF_ATIME = 1 << 0;
constexpr int IF_CHANGE = 1 << 1;
constexpr int IF_SIZE = 1 << 2;
constexpr int IF_TIME_FAILED = 1 << 2;  // same bit as IF_SIZE, used for symlinks
constexpr int IF_MTIME = 1 << 3;
constexpr int IF_PERMS = 1 << 4;
constexpr int IF_OWNER = 1 << 5;
constexpr int IF_GROUP = 1 << 6;
constexpr int IF_ACL = 1 << 7;
constexpr int IF_XATTR = 1 << 8;
constexpr int IF_BASIS_TYPE = 1 << 11;
constexpr int IF_XNAME = 1 << 12;
constexpr int IF_NEW = 1 << 13;
constexpr int IF_LOCAL_CHANGE = 1 << 14;
constexpr int IF_TRANSFER = 1 << 15;
constexpr int IF_NO_DATA = 1 << 16;
constexpr int IF_DELETED = 1 << 17;
constexpr int IF_MATCHED = 1 << 18;

constexpr int IF_WIRE_MASK = 0xFFFF;
// Bits that make an item worth reporting on their own.
constexpr int SIGNIFICANT_ITEM_FLAGS = ~(IF_BASIS_TYPE | IF_XNAME | IF_LOCAL_CHANGE) & IF_WIRE_MASK;

// Basis-file types sent with IF_BASIS_TYPE; values below 0x80 name a basis
// directory (--compare-dest and friends).
constexpr int BASIS_DEST_FILE = 0x80;
constexpr int BASIS_PARTIAL_DIR = 0x81;
constexpr int BASIS_BACKUP = 0x82;
constexpr int BASIS_FUZZY = 0x83;
