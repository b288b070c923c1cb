/*
 * Turns a host description into XML and back. Parsing is a pull loop over one shared XML_READER:
 * nested elements are handed to their own parsers, which read on up to their end tag, and the
 * outer loop resumes behind it. HOST_INFO::parse does not reset anything first, so the constructor
 * or clear() has to set the defaults beforehand. write() emits the fields in a fixed order, with
 * product_name and mac_address among them although parse() has no case for either.
 */
#include "records/host_info.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "records/xml_fields.h"
#include "support/errors.h"

void OPENCL_CPU_PROP::clear() {
  platform_vendor[0] = '\0';
  device.clear();
}

int OPENCL_CPU_PROP::parse(XML_READER& xp) {
  // The same slot may be parsed twice: HOST_INFO::parse reuses it after a rejected record, whose
  // device data must not show through.
  clear();
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    // platform_vendor is still empty here if the element was absent, and the record is then
    // refused.
    if (xp.tag_is("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_PARSE;
    if (read_text(xp, "platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
    if (xp.tag_is("opencl_cpu_info")) {
      int retval = device.parse(xp, "/opencl_cpu_info");
      if (retval) return retval;
      continue;
    }
  }
  return ERR_XML_PARSE;
}

void HOST_INFO::clear() {
  timezone = 0;
  domain_name[0] = ip_addr[0] = host_cpid[0] = '\0';
  p_ncpus = 0;
  p_vendor[0] = p_model[0] = p_features[0] = '\0';
  p_fpops = p_iops = p_membw = p_calculated = 0;
  p_vm_extensions_disabled = false;
  m_nbytes = m_cache = m_swap = 0;
  d_total = d_free = 0;
  os_name[0] = os_version[0] = '\0';
  product_name[0] = mac_address[0] = '\0';
  virtualbox_version[0] = '\0';
  opencl_cpu_count = 0;
  // Every slot is emptied, not just the first opencl_cpu_count, as a refused record can leave data
  // beyond the count.
  for (OPENCL_CPU_PROP& p : opencl_cpus) p.clear();
}

static bool read_positive(XML_READER& xp, const char* name, double& x) {
  if (!xp.read_double(name, x)) return false;
  // The sign is dropped, so -5e9 is stored as 5e9.
  x = fabs(x);
  return true;
}

int HOST_INFO::parse(XML_READER& xp) {
  // A check that recognises the current tag returns true, and continue then ends the chain. A tag
  // matching none falls through to the next item, and its nested tags are tested like any others.
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.tag_is("/host_info")) return 0;
    if (read_positive(xp, "p_fpops", p_fpops)) continue;
    if (read_positive(xp, "p_iops", p_iops)) continue;
    if (read_positive(xp, "p_membw", p_membw)) continue;
    if (xp.read_double("p_calculated", p_calculated)) continue;
    if (xp.read_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
    if (read_text(xp, "host_cpid", host_cpid, sizeof(host_cpid))) continue;
    if (xp.read_int("timezone", timezone)) continue;
    if (read_text(xp, "domain_name", domain_name, sizeof(domain_name))) continue;
    if (read_text(xp, "ip_addr", ip_addr, sizeof(ip_addr))) continue;
    if (xp.read_int("p_ncpus", p_ncpus)) continue;
    if (read_text(xp, "p_vendor", p_vendor, sizeof(p_vendor))) continue;
    if (read_text(xp, "p_model", p_model, sizeof(p_model))) continue;
    if (read_text(xp, "p_features", p_features, sizeof(p_features))) {
      // tolower needs a value in unsigned char range; a plain char above 127 could be negative,
      // which is undefined there.
      for (char* p = p_features; *p; p++) *p = static_cast<char>(tolower((unsigned char)*p));
      continue;
    }
    if (xp.read_double("m_nbytes", m_nbytes)) continue;
    if (xp.read_double("m_cache", m_cache)) continue;
    if (xp.read_double("m_swap", m_swap)) continue;
    if (xp.read_double("d_total", d_total)) continue;
    if (xp.read_double("d_free", d_free)) continue;
    if (read_text(xp, "os_name", os_name, sizeof(os_name))) continue;
    if (read_text(xp, "os_version", os_version, sizeof(os_version))) continue;
    if (read_text(xp, "virtualbox_version", virtualbox_version, sizeof(virtualbox_version)))
      continue;
    if (xp.tag_is("coprocs")) {
      coprocs.parse(xp);
      continue;
    }
    if (xp.tag_is("opencl_cpu_prop")) {
      // A platform beyond the array is read into a scratch record and dropped.
      if (opencl_cpu_count < HOST_INFO_MAX_OPENCL_CPUS) {
        // The count moves on success alone; after a failure the next platform is parsed into the
        // same slot.
        if (opencl_cpus[opencl_cpu_count].parse(xp) == 0) opencl_cpu_count++;
      } else {
        OPENCL_CPU_PROP extra;
        // Reading is still needed: it takes the reader past the element, whose tags would
        // otherwise come up one by one in this loop.
        extra.parse(xp);
      }
      continue;
    }
  }
  return ERR_XML_PARSE;
}

int HOST_INFO::write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const {
  // The five texts are arguments of one printf below, so they need separate buffers.
  char vendor[256], model[256], features[1024], osname[256], osversion[256];
  escape_xml(p_vendor, vendor, sizeof(vendor));
  escape_xml(p_model, model, sizeof(model));
  escape_xml(p_features, features, sizeof(features));
  escape_xml(os_name, osname, sizeof(osname));
  escape_xml(os_version, osversion, sizeof(osversion));

  out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
  if (include_net_info) {
    out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name,
               ip_addr);
  }
  out.printf(
      "    <host_cpid>%s</host_cpid>\n"
      "    <p_ncpus>%d</p_ncpus>\n"
      "    <p_vendor>%s</p_vendor>\n"
      "    <p_model>%s</p_model>\n"
      "    <p_features>%s</p_features>\n"
      "    <p_fpops>%f</p_fpops>\n"
      "    <p_iops>%f</p_iops>\n"
      "    <p_membw>%f</p_membw>\n"
      "    <p_calculated>%f</p_calculated>\n"
      "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
      "    <m_nbytes>%f</m_nbytes>\n"
      "    <m_cache>%f</m_cache>\n"
      "    <m_swap>%f</m_swap>\n"
      "    <d_total>%f</d_total>\n"
      "    <d_free>%f</d_free>\n"
      "    <os_name>%s</os_name>\n"
      "    <os_version>%s</os_version>\n",
      host_cpid, p_ncpus, vendor, model, features, p_fpops, p_iops, p_membw, p_calculated,
      p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free, osname,
      osversion);
  if (product_name[0]) {
    char buf[256];
    escape_xml(product_name, buf, sizeof(buf));
    out.printf("    <product_name>%s</product_name>\n", buf);
  }
  if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
  if (virtualbox_version[0]) {
    char buf[256];
    escape_xml(virtualbox_version, buf, sizeof(buf));
    out.printf("    <virtualbox_version>%s</virtualbox_version>\n", buf);
  }
  if (include_coprocs) coprocs.write(out, false);
  // parse() adds no platform beyond the fourth; the second test covers a count set from outside
  // through the public field.
  for (int i = 0; i < opencl_cpu_count && i < HOST_INFO_MAX_OPENCL_CPUS; i++) {
    out.printf("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n",
               opencl_cpus[i].platform_vendor);
    opencl_cpus[i].device.write(out, "opencl_cpu_info");
    out.printf("</opencl_cpu_prop>\n");
  }
  out.printf("</host_info>\n");
  return 0;
}
