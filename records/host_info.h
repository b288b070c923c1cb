// The host description: the "host_info" element of init_data.xml (processor, memory, disk,
// operating system, network identity, VirtualBox version, coprocessors and OpenCL CPU
// platforms).
#pragma once

#include "records/coprocs.h"

#include "support/xml_reader.h"

constexpr int HOST_INFO_MAX_OPENCL_CPUS = 4;

/// One OpenCL CPU platform: element "opencl_cpu_prop".
struct OPENCL_CPU_PROP {
  char platform_vendor[256];
  OPENCL_DEVICE device;  // element "opencl_cpu_info"

  OPENCL_CPU_PROP() { clear(); }
  void clear();
  /// Reads up to "/opencl_cpu_prop". 0; ERR_XML_PARSE at the end of input or when no
  /// platform_vendor was given; or the error of the device parser.
  int parse(XML_READER& xp);
};

struct HOST_INFO {
  int timezone;
  char domain_name[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];  // lower case
  double p_fpops;         // never negative
  double p_iops;          // never negative
  double p_membw;         // never negative
  double p_calculated;
  bool p_vm_extensions_disabled;
  double m_nbytes;
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char product_name[256];  // written, never read
  char mac_address[256];   // written, never read
  char virtualbox_version[256];
  COPROCS coprocs;
  int opencl_cpu_count;
  OPENCL_CPU_PROP opencl_cpus[HOST_INFO_MAX_OPENCL_CPUS];

  HOST_INFO() { clear(); }
  /// Numbers 0, texts empty, no OpenCL CPU platforms; coprocs is left as it is.
  void clear();
  /// Reads up to "/host_info" (the current tag is "host_info"); unknown items are ignored.
  /// 0, or ERR_XML_PARSE at the end of input (fields read so far stay set).
  int parse(XML_READER& xp);
  /// Writes the element; network identity and coprocessors only when asked.
  int write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const;
};
