// Coprocessor records: the "coprocs" element of the host description. GPUs of the three known
// vendors (NVIDIA through CUDA, AMD through CAL, Intel), other coprocessor types by name, and
// the OpenCL description of a device (also used for OpenCL CPU platforms, see host_info.h).
//
// Every record is fixed-size: at most COPROCS_MAX entries, and per coprocessor at most
// COPROC_MAX_INSTANCES device numbers and PCI records. Elements beyond that are read and
// dropped, never stored past the arrays.
#pragma once

#include <cstdint>

#include "support/xml_reader.h"

constexpr int COPROCS_MAX = 8;
constexpr int COPROC_MAX_INSTANCES = 64;

// Processor type numbers.
constexpr int PROC_TYPE_CPU = 0;
constexpr int PROC_TYPE_NVIDIA_GPU = 1;
constexpr int PROC_TYPE_AMD_GPU = 2;
constexpr int PROC_TYPE_INTEL_GPU = 3;
constexpr int PROC_TYPE_MINER_ASIC = 4;

/// "CPU", "NVIDIA", "ATI", "intel_gpu", "miner_asic", or "unknown" for any other number.
const char* proc_type_name(int type);
/// The number of a type name ("CUDA" is taken as "NVIDIA"); -1 when the name is none of them.
int coproc_type_name_to_num(const char* name);

struct PCI_INFO {
  bool present;
  int bus_id;
  int device_id;
  int domain_id;

  void clear();
  /// Reads up to "/pci_info". 0, or ERR_XML_PARSE at the end of input.
  int parse(XML_READER& xp);
};

struct OPENCL_DEVICE {
  char name[256];
  char vendor[256];
  uint32_t vendor_id;
  int available;
  uint64_t half_fp_config;
  uint64_t single_fp_config;
  uint64_t double_fp_config;
  int endian_little;
  uint64_t execution_capabilities;
  char extensions[1024];
  uint64_t global_mem_size;
  uint64_t local_mem_size;
  int max_clock_frequency;
  int max_compute_units;
  int nv_compute_capability_major;
  int nv_compute_capability_minor;
  int amd_simd_per_compute_unit;
  int amd_simd_width;
  int amd_simd_instruction_width;
  char opencl_platform_version[64];
  char opencl_device_version[64];
  int device_version_number;    // major * 100 + minor of "OpenCL %d.%d"
  int device_version_revision;  // number in the last parenthesis, times 100, rounded
  char opencl_driver_version[32];
  int device_num;
  double peak_flops;
  double opencl_available_ram;
  int opencl_device_index;
  bool warn_bad_cuda;

  OPENCL_DEVICE() { clear(); }
  /// Every byte zero.
  void clear();
  /// Reads up to `end_tag` (for example "/coproc_opencl") and derives the two version
  /// numbers from opencl_device_version. 0, or ERR_XML_PARSE at the end of input.
  int parse(XML_READER& xp, const char* end_tag);
  /// Writes the description as the element `tag` ("coproc_opencl", "opencl_cpu_info").
  void write(TEXT_STREAM& out, const char* tag) const;
};

/// The part common to every coprocessor record.
struct COPROC {
  char type[256];
  int count;
  bool non_gpu;
  double peak_flops;
  bool have_cuda;
  bool have_cal;
  bool have_opencl;
  double available_ram;
  double req_secs;
  double req_instances;
  double estimated_delay;  // -1 after clearing
  int device_nums[COPROC_MAX_INSTANCES];
  int device_num_count;  // entries of device_nums read from "device_nums"
  // Per-device usage figures: cleared, neither read nor written here.
  double usage[COPROC_MAX_INSTANCES];
  double pending_usage[COPROC_MAX_INSTANCES];
  PCI_INFO pci_records[COPROC_MAX_INSTANCES];
  int pci_record_count;  // entries of pci_records read from "pci_info" elements
  OPENCL_DEVICE opencl_device;

  COPROC() { clear(); }
  /// Every field 0, false or empty; estimated_delay -1.
  void clear();
  /// The generic "coproc" element, up to "/coproc". ERR_XML_PARSE at the end of input or when the
  /// element names no type; else 0.
  int parse(XML_READER& xp);
  /// Writes the generic "coproc" element.
  void write(TEXT_STREAM& out, bool include_requests) const;
};

struct COPROC_CUDA : COPROC {
  int cudaVersion;
  int drvVersion;
  char name[256];
  double totalGlobalMem;
  double sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  double memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;  // kHz
  double totalConstMem;
  int major;
  int minor;
  double textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;

  COPROC_CUDA() { clear(); }
  /// Everything zero or empty, estimated_delay -1, type "NVIDIA".
  void clear();
  /// Reads up to "/coproc_cuda"; fills peak_flops (estimate) and available_ram
  /// (totalGlobalMem) when the element leaves them 0.
  int parse(XML_READER& xp);
  void write(TEXT_STREAM& out, bool include_requests) const;
  /// Peak flops from the compute capability, clock and multiprocessors; 5e10 when unknown.
  double estimate_peak_flops() const;
};

struct COPROC_ATI : COPROC {
  char name[256];
  char CALVersion[50];
  int cal_version_number;  // a * 10000000 + b * 10000 + c of "a.b.c"
  bool atirt_detected;
  bool amdrt_detected;
  int target;
  int localRAM;  // MiB
  int uncachedRemoteRAM;
  int cachedRemoteRAM;
  unsigned engineClock;
  int memoryClock;
  int wavefrontSize;
  int numberOfSIMD;
  bool doublePrecision;
  int pitch_alignment;
  int surface_alignment;
  int maxResource1DWidth;
  int maxResource2DWidth;
  int maxResource2DHeight;

  COPROC_ATI() { clear(); }
  /// Everything zero or empty, estimated_delay -1, type "ATI".
  void clear();
  /// Reads up to "/coproc_ati"; derives cal_version_number, and fills peak_flops (estimate)
  /// and available_ram (localRAM MiB) when the element leaves them 0.
  int parse(XML_READER& xp);
  void write(TEXT_STREAM& out, bool include_requests) const;
  /// Peak flops from the SIMD figures and clock; 5e10 when unknown.
  double estimate_peak_flops() const;
};

struct COPROC_INTEL_GPU : COPROC {
  char name[256];
  char version[50];

  COPROC_INTEL_GPU() { clear(); }
  /// Everything zero or empty, estimated_delay -1, type "intel_gpu".
  void clear();
  /// Reads up to "/coproc_intel_gpu"; fills peak_flops (estimate) and available_ram (the
  /// OpenCL global memory) when the element leaves them 0.
  int parse(XML_READER& xp);
  void write(TEXT_STREAM& out, bool include_requests) const;
  /// Compute units x clock x 8; 4.5e10 when unknown.
  double estimate_peak_flops() const;
};

struct COPROCS {
  int entry_count;
  COPROC coprocs[COPROCS_MAX];
  COPROC_CUDA nvidia;
  COPROC_ATI ati;
  COPROC_INTEL_GPU intel_gpu;

  COPROCS() { clear(); }
  /// No entries; the entries and the three vendor records cleared.
  void clear();
  /// Reads up to "/coprocs" (the current tag is "coprocs"). 0, or ERR_XML_PARSE at the end of
  /// input.
  int parse(XML_READER& xp);
  /// Writes "    <coprocs>" ... "    </coprocs>" with every entry, vendor entries from their
  /// vendor record.
  int write(TEXT_STREAM& out, bool include_requests) const;
};
