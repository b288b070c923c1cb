/*
 * Reads and writes the XML records of coprocessors. COPROCS::parse() hands each child element to
 * the parser of its record type and adds the common part of every good record to one list, while
 * the vendor details stay in the nvidia, ati and intel_gpu members. COPROCS::write() walks that
 * list and uses the type name of each entry to choose which record prints itself. The parsers
 * expect the opening tag to have been read already and run to their own end tag; there the vendor
 * records fill in the speed and memory figures the file did not give. Input that ends too early
 * gives ERR_XML_PARSE.
 */
#include "records/coprocs.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/xml_fields.h"
#include "support/errors.h"
#include "support/util.h"

// The vendors' clear() methods store these names in the type field, and coproc_type_name_to_num()
// turns them back into numbers, so changing a string changes both what is stored and what is
// recognised. The results are literals and must not be freed.
const char* proc_type_name(int type) {
  switch (type) {
    case PROC_TYPE_CPU: return "CPU";
    case PROC_TYPE_NVIDIA_GPU: return "NVIDIA";
    case PROC_TYPE_AMD_GPU: return "ATI";
    case PROC_TYPE_INTEL_GPU: return "intel_gpu";
    case PROC_TYPE_MINER_ASIC: return "miner_asic";
    default: return "unknown";
  }
}

// Finds the number by comparing the name with proc_type_name() of each type in turn, so a new type
// needs a case there and a number between the two ends of the loop. The match is exact, including
// case. A null or unknown name gives -1.
int coproc_type_name_to_num(const char* name) {
  if (name == nullptr) return -1;
  // "CUDA" is a second name for NVIDIA that the loop would not find, since proc_type_name() gives
  // only "NVIDIA".
  if (!strcmp(name, "CUDA")) return PROC_TYPE_NVIDIA_GPU;
  for (int t = PROC_TYPE_CPU; t <= PROC_TYPE_MINER_ASIC; t++) {
    if (!strcmp(name, proc_type_name(t))) return t;
  }
  return -1;
}

// ---- PCI_INFO

void PCI_INFO::clear() {
  present = false;
  bus_id = device_id = domain_id = 0;
}

// Clears first, so a number missing from the element is 0 and nothing is left from an earlier use.
// Unknown elements are passed over without a message.
int PCI_INFO::parse(XML_READER& xp) {
  clear();
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is("/pci_info")) return 0;
    if (xp.read_int("bus_id", bus_id)) continue;
    if (xp.read_int("device_id", device_id)) continue;
    if (xp.read_int("domain_id", domain_id)) continue;
  }
  return ERR_XML_PARSE;
}

// ---- OPENCL_DEVICE

void OPENCL_DEVICE::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

// "OpenCL 1.2 AMD-APP (1800.8)": version 102, revision 180080.
static void derive_opencl_versions(OPENCL_DEVICE& d) {
  // Both numbers must be there for the version to count: "OpenCL 1.2" gives 1 * 100 + 2 = 102.
  // Text of another form leaves device_version_number untouched, while the revision below is reset
  // to 0 in each case.
  int major = 0, minor = 0;
  if (sscanf(d.opencl_device_version, "OpenCL %d.%d", &major, &minor) == 2) {
    // Figures from the file: a version too large for an int leaves the number as it was.
    long long number = static_cast<long long>(major) * 100 + minor;
    if (number >= INT_MIN && number <= INT_MAX) d.device_version_number = static_cast<int>(number);
  }
  d.device_version_revision = 0;
  // The search is for the last parenthesis, so an earlier one in the version text does not get in
  // the way.
  const char* paren = strrchr(d.opencl_device_version, '(');
  double revision = 0;
  // sscanf accepts words such as "nan" and "inf" for %lf, hence the test for a finite value. The
  // bound of 2e7 keeps the product with 100 at or below 2e9, which still fits an int.
  if (paren != nullptr && sscanf(paren, "(%lf", &revision) == 1 && is_finite(revision) &&
      fabs(revision) < 2e7) {
    // Rounding is needed because 1800.8 has no exact binary form: the product may fall just below
    // 180080, and a plain cast would then give 180079.
    d.device_version_revision = static_cast<int>(lround(revision * 100));
  }
}

// Reads into the record without clearing it; the vendor parsers have already cleared it as part of
// their own record. The caller passes the end tag with its slash, such as "/coproc_opencl".
int OPENCL_DEVICE::parse(XML_READER& xp, const char* end_tag) {
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is(end_tag)) {
      // The versions are worked out only at the end tag, when opencl_device_version has been read
      // wherever it stood in the element.
      derive_opencl_versions(*this);
      return 0;
    }
    // Each reader returns true when the item was its own element, and the loop then moves on. An
    // item that none of them takes is ignored, so the elements may come in any order.
    if (read_text(xp, "name", name, sizeof(name))) continue;
    if (read_text(xp, "vendor", vendor, sizeof(vendor))) continue;
    if (read_uint32(xp, "vendor_id", vendor_id)) continue;
    if (xp.read_int("available", available)) continue;
    if (read_uint64(xp, "half_fp_config", half_fp_config)) continue;
    if (read_uint64(xp, "single_fp_config", single_fp_config)) continue;
    if (read_uint64(xp, "double_fp_config", double_fp_config)) continue;
    if (xp.read_int("endian_little", endian_little)) continue;
    if (read_uint64(xp, "execution_capabilities", execution_capabilities)) continue;
    if (read_text(xp, "extensions", extensions, sizeof(extensions))) continue;
    if (read_uint64(xp, "global_mem_size", global_mem_size)) continue;
    if (read_uint64(xp, "local_mem_size", local_mem_size)) continue;
    if (xp.read_int("max_clock_frequency", max_clock_frequency)) continue;
    if (xp.read_int("max_compute_units", max_compute_units)) continue;
    if (xp.read_int("nv_compute_capability_major", nv_compute_capability_major)) continue;
    if (xp.read_int("nv_compute_capability_minor", nv_compute_capability_minor)) continue;
    if (xp.read_int("amd_simd_per_compute_unit", amd_simd_per_compute_unit)) continue;
    if (xp.read_int("amd_simd_width", amd_simd_width)) continue;
    if (xp.read_int("amd_simd_instruction_width", amd_simd_instruction_width)) continue;
    if (read_text(xp, "opencl_platform_version", opencl_platform_version,
                  sizeof(opencl_platform_version)))
      continue;
    if (read_text(xp, "opencl_device_version", opencl_device_version,
                  sizeof(opencl_device_version)))
      continue;
    if (read_text(xp, "opencl_driver_version", opencl_driver_version,
                  sizeof(opencl_driver_version)))
      continue;
    if (xp.read_int("device_num", device_num)) continue;
    if (xp.read_double("peak_flops", peak_flops)) continue;
    if (xp.read_double("opencl_available_ram", opencl_available_ram)) continue;
    if (xp.read_int("opencl_device_index", opencl_device_index)) continue;
    if (xp.read_bool("warn_bad_cuda", warn_bad_cuda)) continue;
  }
  return ERR_XML_PARSE;
}

// Writes the description under the given tag, which has no slash here, unlike the end tag parse()
// takes. The values of device_num, peak_flops, opencl_available_ram, opencl_device_index and
// warn_bad_cuda are read by parse() but not written, so they are lost when a record is written and
// read again.
void OPENCL_DEVICE::write(TEXT_STREAM& out, const char* tag) const {
  // The arguments must stay in the order of the format. The casts give the fixed-width fields the
  // exact types that %lu and %llu expect, which differ between platforms.
  out.printf(
      "   <%s>\n"
      "      <name>%s</name>\n"
      "      <vendor>%s</vendor>\n"
      "      <vendor_id>%lu</vendor_id>\n"
      "      <available>%d</available>\n"
      "      <half_fp_config>%llu</half_fp_config>\n"
      "      <single_fp_config>%llu</single_fp_config>\n"
      "      <double_fp_config>%llu</double_fp_config>\n"
      "      <endian_little>%d</endian_little>\n"
      "      <execution_capabilities>%llu</execution_capabilities>\n"
      "      <extensions>%s</extensions>\n"
      "      <global_mem_size>%llu</global_mem_size>\n"
      "      <local_mem_size>%llu</local_mem_size>\n"
      "      <max_clock_frequency>%lu</max_clock_frequency>\n"
      "      <max_compute_units>%lu</max_compute_units>\n"
      "      <nv_compute_capability_major>%lu</nv_compute_capability_major>\n"
      "      <nv_compute_capability_minor>%lu</nv_compute_capability_minor>\n"
      "      <amd_simd_per_compute_unit>%lu</amd_simd_per_compute_unit>\n"
      "      <amd_simd_width>%lu</amd_simd_width>\n"
      "      <amd_simd_instruction_width>%lu</amd_simd_instruction_width>\n"
      "      <opencl_platform_version>%s</opencl_platform_version>\n"
      "      <opencl_device_version>%s</opencl_device_version>\n"
      "      <opencl_driver_version>%s</opencl_driver_version>\n",
      tag, name, vendor, static_cast<unsigned long>(vendor_id), available ? 1 : 0,
      static_cast<unsigned long long>(half_fp_config),
      static_cast<unsigned long long>(single_fp_config),
      static_cast<unsigned long long>(double_fp_config), endian_little ? 1 : 0,
      static_cast<unsigned long long>(execution_capabilities), extensions,
      static_cast<unsigned long long>(global_mem_size),
      static_cast<unsigned long long>(local_mem_size),
      static_cast<unsigned long>(max_clock_frequency),
      static_cast<unsigned long>(max_compute_units),
      static_cast<unsigned long>(nv_compute_capability_major),
      static_cast<unsigned long>(nv_compute_capability_minor),
      static_cast<unsigned long>(amd_simd_per_compute_unit),
      static_cast<unsigned long>(amd_simd_width),
      static_cast<unsigned long>(amd_simd_instruction_width), opencl_platform_version,
      opencl_device_version, opencl_driver_version);
  out.printf("   </%s>\n", tag);
}

// ---- COPROC

void COPROC::clear() {
  // Overwriting the whole object with zeros works only while it holds plain data; a std::string
  // member or a virtual function would be destroyed by it. The size is that of the common part
  // alone, so the vendor records need their own clear().
  memset(static_cast<void*>(this), 0, sizeof(COPROC));
  // A delay of 0 would be a real value, so -1 marks one that has not been set.
  estimated_delay = -1;
}

// The common elements every vendor record reads; true when the item was one of them.
static bool parse_common(XML_READER& xp, COPROC& c) {
  // The chain stops at the first reader that takes the item, and a false result lets the caller go
  // on to its own elements. The type is not read here because the vendor records set it in
  // clear().
  return xp.read_int("count", c.count) || xp.read_double("peak_flops", c.peak_flops) ||
         xp.read_bool("have_opencl", c.have_opencl) ||
         xp.read_double("available_ram", c.available_ram) ||
         xp.read_double("req_secs", c.req_secs) ||
         xp.read_double("req_instances", c.req_instances) ||
         xp.read_double("estimated_delay", c.estimated_delay);
}

// The OpenCL description of a vendor record; 0, or the device parser's error.
static int parse_opencl(XML_READER& xp, COPROC& c) {
  // This does not set have_opencl, which comes from an element of its own. The write methods print
  // the description only when that flag is true.
  return c.opencl_device.parse(xp, "/coproc_opencl");
}

// Limits a count from the file to what the per-instance arrays can hold, so loops over them stay
// in bounds: -1 gives 0, and anything above COPROC_MAX_INSTANCES gives COPROC_MAX_INSTANCES. The
// count field itself is left as it was read.
static int instances(int count) {
  if (count < 0) return 0;
  return count < COPROC_MAX_INSTANCES ? count : COPROC_MAX_INSTANCES;
}

// Reads a generic record, one without a vendor element. Unlike the vendor parsers it does not
// clear first, so it needs a new object each time: a type left from an earlier record would pass
// the check at the end tag.
int COPROC::parse(XML_READER& xp) {
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is("/coproc")) {
      // The type is the only element a generic record must have, since it is what tells one such
      // record from another.
      if (!type[0]) return ERR_XML_PARSE;
      // Usage is state of the running program and is not read from the file, so it starts at 0 for
      // each instance.
      for (int i = 0; i < instances(count); i++) usage[i] = pending_usage[i] = 0;
      return 0;
    }
    if (read_text(xp, "type", type, sizeof(type))) continue;
    if (xp.read_int("count", count)) continue;
    if (xp.read_double("req_secs", req_secs)) continue;
    if (xp.read_double("req_instances", req_instances)) continue;
    if (xp.read_double("peak_flops", peak_flops)) continue;
    if (xp.read_bool("non_gpu", non_gpu)) continue;
    if (read_int_list(xp, "device_nums", device_nums, COPROC_MAX_INSTANCES, &device_num_count))
      continue;
  }
  return ERR_XML_PARSE;
}

// The part that each write method adds when include_requests is set. A delay that was never set is
// printed as -1.000000.
static void write_requests(TEXT_STREAM& out, const COPROC& c) {
  out.printf(
      "   <req_secs>%f</req_secs>\n"
      "   <req_instances>%f</req_instances>\n"
      "   <estimated_delay>%f</estimated_delay>\n",
      c.req_secs, c.req_instances, c.estimated_delay);
}

void COPROC::write(TEXT_STREAM& out, bool include_requests) const {
  out.printf("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n", type, count);
  if (include_requests) write_requests(out, *this);
  if (have_opencl) opencl_device.write(out, "coproc_opencl");
  out.printf("</coproc>\n");
}

// ---- COPROC_CUDA

void COPROC_CUDA::clear() {
  // The zeros cover the derived record as well, including its OpenCL description and PCI records.
  // The delay and the type have to be set after this, or they would be wiped again.
  memset(static_cast<void*>(this), 0, sizeof(*this));
  estimated_delay = -1;
  // COPROCS::write() finds the vendor record through this name, so the type must be set even for a
  // record that is otherwise empty.
  copy_string_bounded(type, proc_type_name(PROC_TYPE_NVIDIA_GPU), sizeof(type));
}

// Estimates the speed from whichever figures are there, trying the CUDA clock rate first, then the
// compute capability reported through OpenCL, then the plain OpenCL unit count. The result is
// always above 0, so later code can divide by it.
double COPROC_CUDA::estimate_peak_flops() const {
  int cc_major = major, cc_minor = minor;
  // A capability reported through OpenCL takes the place of both CUDA numbers, so a major of one
  // source is never paired with a minor of the other.
  if (opencl_device.nv_compute_capability_major) {
    cc_major = opencl_device.nv_compute_capability_major;
    cc_minor = opencl_device.nv_compute_capability_minor;
  }
  double cores = 0, ops = 0;
  switch (cc_major) {
    case 0: break;
    case 1: cores = 8; ops = 3; break;
    // Capability 2.0 counts 32 cores per processor and 2.1 or another non-zero minor counts 48.
    case 2: cores = cc_minor ? 48 : 32; ops = 2; break;
    case 3: cores = 192; ops = 2; break;
    // Reached by major numbers above 3, and by negative ones, which the fallback at the end then
    // has to catch only if the product is not positive.
    default: cores = 128; ops = 2; break;
  }
  double x = 0;
  if (clockRate) {
    // The cast makes the whole product a double, as it would soon overflow an int. For example, a
    // clockRate of 1000000 with 10 processors of major 3 gives 1000000 * 1000 * 10 * 192 * 2 =
    // 3.84e12.
    x = static_cast<double>(clockRate) * 1000 * multiProcessorCount * cores * ops;
  } else if (opencl_device.nv_compute_capability_major) {
    // Four units at a clock of 1000 with major 5 give 128 * 2 * 4 * 1000 * 1e6 = 1.024e12.
    x = cores * ops * opencl_device.max_compute_units * opencl_device.max_clock_frequency * 1e6;
  } else if (opencl_device.max_compute_units) {
    // With no capability known, a flat 96 operations per unit and cycle is used: 4 units at 1000
    // give 3.84e11.
    x = static_cast<double>(opencl_device.max_compute_units) *
        opencl_device.max_clock_frequency * 96 * 1e6;
  }
  // Covers missing figures, which make the product 0, and negative ones from the file.
  return x > 0 ? x : 5e10;
}

int COPROC_CUDA::parse(XML_READER& xp) {
  // Without this, values of an earlier record would remain for elements the new one lacks, and a
  // speed left over would keep the estimate below from being made.
  clear();
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is("/coproc_cuda")) {
      // Done at the end tag because the estimate uses several elements that may come in any order.
      // A speed given in the file is kept, and 0 counts as not given.
      if (!peak_flops) peak_flops = estimate_peak_flops();
      if (!available_ram) available_ram = totalGlobalMem;
      return 0;
    }
    // The common elements are tried first; an item they do not take falls through to the CUDA ones
    // below.
    if (parse_common(xp, *this)) continue;
    if (xp.read_bool("have_cuda", have_cuda)) continue;
    if (xp.read_int("cudaVersion", cudaVersion)) continue;
    if (xp.read_int("drvVersion", drvVersion)) continue;
    if (read_text(xp, "name", name, sizeof(name))) continue;
    if (xp.read_double("totalGlobalMem", totalGlobalMem)) continue;
    if (xp.read_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
    if (xp.read_int("regsPerBlock", regsPerBlock)) continue;
    if (xp.read_int("warpSize", warpSize)) continue;
    if (xp.read_double("memPitch", memPitch)) continue;
    if (xp.read_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
    if (read_int_list(xp, "maxThreadsDim", maxThreadsDim, 3, nullptr)) continue;
    if (read_int_list(xp, "maxGridSize", maxGridSize, 3, nullptr)) continue;
    if (xp.read_int("clockRate", clockRate)) continue;
    if (xp.read_double("totalConstMem", totalConstMem)) continue;
    if (xp.read_int("major", major)) continue;
    if (xp.read_int("minor", minor)) continue;
    if (xp.read_double("textureAlignment", textureAlignment)) continue;
    if (xp.read_int("deviceOverlap", deviceOverlap)) continue;
    if (xp.read_int("multiProcessorCount", multiProcessorCount)) continue;
    if (xp.tag_is("pci_info")) {
      PCI_INFO pci;
      int retval = pci.parse(xp);
      // A nested parser fails only when the input ends inside its element, so there is nothing
      // left to read and the whole record is given up.
      if (retval) return retval;
      // Records beyond the array are read and dropped.
      if (pci_record_count < COPROC_MAX_INSTANCES) pci_records[pci_record_count++] = pci;
      continue;
    }
    if (xp.tag_is("coproc_opencl")) {
      int retval = parse_opencl(xp, *this);
      if (retval) return retval;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// Prints the common figures, the requests if wanted, the CUDA details and then the OpenCL
// description. With requests the PCI records are left out, so the two forms differ by more than
// the request lines.
void COPROC_CUDA::write(TEXT_STREAM& out, bool include_requests) const {
  out.printf(
      "<coproc_cuda>\n"
      "   <count>%d</count>\n"
      "   <name>%s</name>\n"
      "   <available_ram>%f</available_ram>\n"
      "   <have_cuda>%d</have_cuda>\n"
      "   <have_opencl>%d</have_opencl>\n",
      count, name, available_ram, have_cuda ? 1 : 0, have_opencl ? 1 : 0);
  if (include_requests) write_requests(out, *this);
  out.printf(
      "   <peak_flops>%f</peak_flops>\n"
      "   <cudaVersion>%d</cudaVersion>\n"
      "   <drvVersion>%d</drvVersion>\n"
      "   <totalGlobalMem>%f</totalGlobalMem>\n"
      "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
      "   <regsPerBlock>%d</regsPerBlock>\n"
      "   <warpSize>%d</warpSize>\n"
      "   <memPitch>%f</memPitch>\n"
      "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
      "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
      "   <maxGridSize>%d %d %d</maxGridSize>\n"
      "   <clockRate>%d</clockRate>\n"
      "   <totalConstMem>%f</totalConstMem>\n"
      "   <major>%d</major>\n"
      "   <minor>%d</minor>\n"
      "   <textureAlignment>%f</textureAlignment>\n"
      "   <deviceOverlap>%d</deviceOverlap>\n"
      "   <multiProcessorCount>%d</multiProcessorCount>\n",
      peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
      warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
      maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate,
      totalConstMem, major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
  if (have_opencl) opencl_device.write(out, "coproc_opencl");
  if (!include_requests) {
    // The number of elements follows count, not the number of PCI records that were read. With a
    // count of 2 and one record read, the second element has all zeros from clear(). The limit
    // from instances() keeps the index inside the array.
    for (int i = 0; i < instances(count); i++) {
      const PCI_INFO& p = pci_records[i];
      out.printf(
          "<pci_info>\n"
          "   <bus_id>%d</bus_id>\n"
          "   <device_id>%d</device_id>\n"
          "   <domain_id>%d</domain_id>\n"
          "</pci_info>\n",
          p.bus_id, p.device_id, p.domain_id);
    }
  }
  out.printf("</coproc_cuda>\n");
}

// ---- COPROC_ATI

void COPROC_ATI::clear() {
  memset(static_cast<void*>(this), 0, sizeof(*this));
  estimated_delay = -1;
  // The type becomes "ATI", the name that coproc_type_name_to_num() maps to PROC_TYPE_AMD_GPU.
  copy_string_bounded(type, proc_type_name(PROC_TYPE_AMD_GPU), sizeof(type));
}

// Tries the CAL figures first, then the detailed OpenCL ones, then the plain OpenCL unit count,
// and falls back to 5e10 when none gives a positive product.
double COPROC_ATI::estimate_peak_flops() const {
  const OPENCL_DEVICE& d = opencl_device;
  double x = 0;
  if (numberOfSIMD) {
    // Ten SIMD units with a wavefront of 64 and a clock of 800 give 10 * 64 * 5 * 800 * 1e6 =
    // 2.56e12.
    x = static_cast<double>(numberOfSIMD) * wavefrontSize * 5 * engineClock * 1e6;
  } else if (d.amd_simd_per_compute_unit) {
    // With 4 SIMDs in each of 20 units, width 16, instruction width 1 and a clock of 1000, this is
    // 4 * 20 * 2 * 16 * 1 * 1000 * 1e6 = 2.56e12.
    x = static_cast<double>(d.amd_simd_per_compute_unit) * d.max_compute_units * 2 *
        d.amd_simd_width * d.amd_simd_instruction_width * d.max_clock_frequency * 1e6;
  } else if (d.max_compute_units) {
    // Only units and clock are known here, so a flat factor of 80 stands in for the SIMD figures:
    // 10 units at 1000 give 8e11.
    x = static_cast<double>(d.max_compute_units) * d.max_clock_frequency * 80 * 1e6;
  }
  return x > 0 ? x : 5e10;
}

int COPROC_ATI::parse(XML_READER& xp) {
  clear();
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is("/coproc_ati")) {
      int a, b, c;
      // All three parts must be present. "1.4.900" becomes 1 * 10000000 + 4 * 10000 + 900 =
      // 10040900, so versions compare as plain numbers as long as the last part stays below 10000
      // and the middle one below 1000.
      if (CALVersion[0] && sscanf(CALVersion, "%d.%d.%d", &a, &b, &c) == 3) {
        // A version too large for an int is not taken (the number stays 0).
        long long number =
            static_cast<long long>(a) * 10000000 + static_cast<long long>(b) * 10000 + c;
        if (number >= INT_MIN && number <= INT_MAX) cal_version_number = static_cast<int>(number);
      }
      if (!peak_flops) peak_flops = estimate_peak_flops();
      // localRAM counts units of 1048576 bytes, so 512 becomes 536870912. The factor is a double
      // because an int product would overflow from 2048 upwards.
      if (!available_ram) available_ram = localRAM * 1048576.0;
      return 0;
    }
    if (parse_common(xp, *this)) continue;
    if (xp.read_bool("have_cal", have_cal)) continue;
    if (read_text(xp, "name", name, sizeof(name))) continue;
    if (read_text(xp, "CALVersion", CALVersion, sizeof(CALVersion))) continue;
    if (xp.read_bool("amdrt_detected", amdrt_detected)) continue;
    if (xp.read_bool("atirt_detected", atirt_detected)) continue;
    if (xp.read_int("target", target)) continue;
    if (xp.read_int("localRAM", localRAM)) continue;
    if (xp.read_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
    if (xp.read_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
    // The clock is read into a variable of the type read_uint32() fills and stored only when the
    // element matched; otherwise the 0 would overwrite a clock read earlier.
    uint32_t clock = 0;
    if (read_uint32(xp, "engineClock", clock)) {
      engineClock = clock;
      continue;
    }
    if (xp.read_int("memoryClock", memoryClock)) continue;
    if (xp.read_int("wavefrontSize", wavefrontSize)) continue;
    if (xp.read_int("numberOfSIMD", numberOfSIMD)) continue;
    // The file holds a number and the record a flag: any value but 0 counts as true, and write()
    // puts it back as 1.
    int dp = 0;
    if (xp.read_int("doublePrecision", dp)) {
      doublePrecision = dp != 0;
      continue;
    }
    if (xp.read_int("pitch_alignment", pitch_alignment)) continue;
    if (xp.read_int("surface_alignment", surface_alignment)) continue;
    if (xp.read_int("maxResource1DWidth", maxResource1DWidth)) continue;
    if (xp.read_int("maxResource2DWidth", maxResource2DWidth)) continue;
    if (xp.read_int("maxResource2DHeight", maxResource2DHeight)) continue;
    if (xp.tag_is("coproc_opencl")) {
      int retval = parse_opencl(xp, *this);
      if (retval) return retval;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

void COPROC_ATI::write(TEXT_STREAM& out, bool include_requests) const {
  out.printf(
      "<coproc_ati>\n"
      "   <count>%d</count>\n"
      "   <name>%s</name>\n"
      "   <available_ram>%f</available_ram>\n"
      "   <have_cal>%d</have_cal>\n"
      "   <have_opencl>%d</have_opencl>\n",
      count, name, available_ram, have_cal ? 1 : 0, have_opencl ? 1 : 0);
  if (include_requests) write_requests(out, *this);
  out.printf(
      "   <peak_flops>%f</peak_flops>\n"
      "   <CALVersion>%s</CALVersion>\n"
      "   <target>%d</target>\n"
      "   <localRAM>%d</localRAM>\n"
      "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
      "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
      "   <engineClock>%u</engineClock>\n"
      "   <memoryClock>%d</memoryClock>\n"
      "   <wavefrontSize>%d</wavefrontSize>\n"
      "   <numberOfSIMD>%d</numberOfSIMD>\n"
      "   <doublePrecision>%d</doublePrecision>\n"
      "   <pitch_alignment>%d</pitch_alignment>\n"
      "   <surface_alignment>%d</surface_alignment>\n"
      "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
      "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
      "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
      peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM,
      engineClock, memoryClock, wavefrontSize, numberOfSIMD, doublePrecision ? 1 : 0,
      pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth,
      maxResource2DHeight);
  // These flags are written as empty elements, and only when true. A missing element reads back as
  // false because parse() clears the record first.
  if (atirt_detected) out.printf("    <atirt_detected/>\n");
  if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
  if (have_opencl) opencl_device.write(out, "coproc_opencl");
  out.printf("</coproc_ati>\n");
}

// ---- COPROC_INTEL_GPU

void COPROC_INTEL_GPU::clear() {
  memset(static_cast<void*>(this), 0, sizeof(*this));
  estimated_delay = -1;
  copy_string_bounded(type, proc_type_name(PROC_TYPE_INTEL_GPU), sizeof(type));
}

// Uses the OpenCL figures alone: 20 units at a clock of 1000 give 20 * 1000 * 8 * 1e6 = 1.6e11.
// Without them the product is 0 and the fallback applies, which is a little lower than that of the
// other vendors.
double COPROC_INTEL_GPU::estimate_peak_flops() const {
  double x = static_cast<double>(opencl_device.max_compute_units) *
             opencl_device.max_clock_frequency * 8 * 1e6;
  return x > 0 ? x : 4.5e10;
}

int COPROC_INTEL_GPU::parse(XML_READER& xp) {
  clear();
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is("/coproc_intel_gpu")) {
      if (!peak_flops) peak_flops = estimate_peak_flops();
      // The memory size comes from the nested OpenCL description, so a record without one keeps an
      // available_ram of 0 unless the file gives it.
      if (!available_ram) available_ram = static_cast<double>(opencl_device.global_mem_size);
      return 0;
    }
    if (parse_common(xp, *this)) continue;
    if (read_text(xp, "name", name, sizeof(name))) continue;
    if (read_text(xp, "version", version, sizeof(version))) continue;
    if (xp.tag_is("coproc_opencl")) {
      int retval = parse_opencl(xp, *this);
      if (retval) return retval;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// The requests come before the speed and version, and the OpenCL description is last; parse()
// accepts any order.
void COPROC_INTEL_GPU::write(TEXT_STREAM& out, bool include_requests) const {
  out.printf(
      "<coproc_intel_gpu>\n"
      "   <count>%d</count>\n"
      "   <name>%s</name>\n"
      "   <available_ram>%f</available_ram>\n"
      "   <have_opencl>%d</have_opencl>\n",
      count, name, available_ram, have_opencl ? 1 : 0);
  if (include_requests) write_requests(out, *this);
  out.printf("   <peak_flops>%f</peak_flops>\n   <version>%s</version>\n", peak_flops, version);
  if (have_opencl) opencl_device.write(out, "coproc_opencl");
  out.printf("</coproc_intel_gpu>\n");
}

// ---- COPROCS

void COPROCS::clear() {
  // Besides the count, each entry is cleared too, so no old type name is left beyond the entries
  // in use.
  entry_count = 0;
  for (COPROC& c : coprocs) c.clear();
  nvidia.clear();
  ati.clear();
  intel_gpu.clear();
}

// Adds the common part of a parsed record; a record beyond the array is dropped.
static void add_entry(COPROCS& cs, const COPROC& c) {
  if (cs.entry_count >= COPROCS_MAX) return;
  // The parameter is the common base, so for a vendor record only that part is copied. The type
  // name in the copy is what leads write() back to the full record.
  cs.coprocs[cs.entry_count++] = c;
}

// Replaces everything held before, then reads until the end tag. A record that fails is left out
// and does not by itself make the whole call fail.
int COPROCS::parse(XML_READER& xp) {
  clear();
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is("/coprocs")) return 0;
    if (xp.tag_is("coproc_cuda")) {
      if (nvidia.parse(xp)) {
        // A record that broke off half-way must not be used later, so its values are dropped and
        // no entry is added for it.
        nvidia.clear();
      } else {
        add_entry(*this, nvidia);
      }
      continue;
    }
    if (xp.tag_is("coproc_ati")) {
      if (ati.parse(xp)) {
        ati.clear();
      } else {
        add_entry(*this, ati);
      }
      continue;
    }
    if (xp.tag_is("coproc_intel_gpu")) {
      if (intel_gpu.parse(xp)) {
        intel_gpu.clear();
      } else {
        add_entry(*this, intel_gpu);
      }
      continue;
    }
    if (xp.tag_is("coproc")) {
      COPROC c;
      int retval = c.parse(xp);
      // An element without a type fails at its own end tag, so reading goes on cleanly with the
      // next one. The failure is reported on stderr because no other trace of the element remains.
      if (retval) {
        fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
      } else {
        add_entry(*this, c);
      }
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// Prints one element per entry, in the order they were added. A vendor record without an entry in
// the list is not printed, even if its member has been filled.
int COPROCS::write(TEXT_STREAM& out, bool include_requests) const {
  out.printf("    <coprocs>\n");
  for (int i = 0; i < entry_count && i < COPROCS_MAX; i++) {
    const COPROC& c = coprocs[i];
    // For the three vendors the entry only selects the member to print, and its own values are not
    // used. A request or count changed just in the list therefore does not reach the output; it
    // has to be set in nvidia, ati or intel_gpu.
    switch (coproc_type_name_to_num(c.type)) {
      case PROC_TYPE_NVIDIA_GPU: nvidia.write(out, include_requests); break;
      case PROC_TYPE_AMD_GPU: ati.write(out, include_requests); break;
      case PROC_TYPE_INTEL_GPU: intel_gpu.write(out, include_requests); break;
      // Types with no vendor record, and names that are not known at all, are printed from the
      // entry itself in the generic form.
      default: c.write(out, include_requests); break;
    }
  }
  out.printf("    </coprocs>\n");
  return 0;
}
