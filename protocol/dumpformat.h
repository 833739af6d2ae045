#pragma once

// How zvb-dump writes its records and the statistics table; Tsv and Pcap are for records only.
enum class DumpFormat { Text, Tsv, Jsonl, Csv, Pcap };
