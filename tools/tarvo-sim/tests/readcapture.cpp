// Reads a capture tarvo-sim wrote with libpcap, as a capture reader would, and checks it:
// the usbmon link type, every submit followed by its completion with the same id, control
// submits carrying their setup packet, and the message given on the command line in a
// bulk OUT submit and in a bulk IN completion. Prints what it found; exit code 0 when all
// holds.
//   readcapture FILE MESSAGE
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "usbmon.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: readcapture FILE MESSAGE\n");
        return 2;
    }
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* capture = pcap_open_offline(argv[1], error);
    if (!capture) {
        printf("cannot open %s: %s\n", argv[1], error);
        return 1;
    }
    bool ok = true;
    if (pcap_datalink(capture) != DLT_USB_LINUX_MMAPPED) {
        printf("link type %d, expected %d (USB_LINUX_MMAPPED)\n", pcap_datalink(capture), DLT_USB_LINUX_MMAPPED);
        ok = false;
    }
    const std::string message = argv[2];
    std::map<uint64_t, int> open;  // id -> submits without completion
    int submits = 0, completions = 0, controls = 0, setups = 0;
    bool out = false, in = false;
    double last = 0;
    pcap_pkthdr* header;
    const u_char* bytes;
    while (pcap_next_ex(capture, &header, &bytes) == 1) {
        tarvosim::UsbmonHeader h;
        if (header->caplen < sizeof h) {
            printf("a record of %u bytes, shorter than its header\n", header->caplen);
            ok = false;
            continue;
        }
        memcpy(&h, bytes, sizeof h);
        const std::string data(reinterpret_cast<const char*>(bytes) + sizeof h, header->caplen - sizeof h);
        if (data.size() != h.captured) {
            printf("record %llu: %zu data bytes, its header says %u\n", (unsigned long long)h.id, data.size(), h.captured);
            ok = false;
        }
        const double t = double(header->ts.tv_sec) + header->ts.tv_usec / 1e6;
        if (t < last) {
            printf("record %llu goes back in time\n", (unsigned long long)h.id);
            ok = false;
        }
        last = t;
        if (h.type == 'S') {
            submits++;
            open[h.id]++;
            if (h.transferType == 2) {
                controls++;
                if (h.setupFlag == 0) setups++;
            }
            if (h.transferType == 3 && !(h.endpoint & 0x80) && data.find(message) != std::string::npos) out = true;
        } else if (h.type == 'C') {
            completions++;
            if (--open[h.id] < 0) {
                printf("record %llu completes a request never submitted\n", (unsigned long long)h.id);
                ok = false;
            }
            if (h.transferType == 3 && (h.endpoint & 0x80) && data.find(message) != std::string::npos) in = true;
        } else {
            printf("record %llu of type '%c'\n", (unsigned long long)h.id, h.type);
            ok = false;
        }
    }
    pcap_close(capture);
    printf("%d submits, %d completions, %d control transfers (%d with their setup packet)\n", submits, completions, controls, setups);
    printf("the message %s a bulk OUT submit and %s a bulk IN completion\n", out ? "is in" : "is NOT in", in ? "in" : "NOT in");
    ok = ok && submits > 0 && submits == completions && controls > 0 && setups == controls && out && in;
    printf("%s\n", ok ? "capture OK" : "capture WRONG");
    return ok ? 0 : 1;
}
