#pragma once

// How zvb-dump writes its records and the statistics table; Pcap is for records only.
enum class DumpFormat { Text, Jsonl, Csv, Pcap };
