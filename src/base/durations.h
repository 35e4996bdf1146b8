#pragma once
#include <chrono>
#include <string>

// Every waiting time of the program, with its real value. Tests shorten them
// through a copy, so the real code paths run fast.
struct Durations {
  using D = std::chrono::milliseconds;
  D readHeaderTimeout = std::chrono::seconds(5);     // local and report servers
  D readBodyTimeout = std::chrono::seconds(10);      // a request body, after its headers
  D writeTimeout = std::chrono::seconds(30);         // a reply standing still: client not reading
  D acceptBackoff = std::chrono::milliseconds(100);  // after a failed accept (EMFILE)
  D cableCheck = std::chrono::seconds(3);            // between cable look-ups
  D cableWait = std::chrono::seconds(300);           // longest wait for a cable
  D settle = std::chrono::seconds(3);                // after the static address is set
  D internetProbe = std::chrono::seconds(6);         // per endpoint of the Internet check
  D routerPoll = std::chrono::seconds(5);            // ARP reads in step 2
  D routerWait = std::chrono::seconds(180);          // longest wait for the router
  D dhcpServerGrace = std::chrono::seconds(1);       // dnsmasq after SIGTERM, then SIGKILL
  // Windows' commands, each ended with all it started once past its limit:
  // a stuck service or driver must not hold a step, Stop or Ctrl+C.
  D netshLimit = std::chrono::seconds(20);
  D arpLimit = std::chrono::seconds(20);
  D sharingLimit = std::chrono::seconds(60);  // the PowerShell sharing script
  D keepalive = std::chrono::seconds(30);
  // A keepalive unanswered this long: the page shows its doubt. Well above
  // a slow link's round trip, well below the three periods that end a session.
  D keepaliveAnswer = std::chrono::seconds(5);
  D backoffFirst = std::chrono::seconds(2);
  D backoffMax = std::chrono::seconds(32);
  D relayConnect = std::chrono::seconds(15);
  D relayHandshake = std::chrono::seconds(30);  // SSH handshake and login, after the connect
  D relayProbe = std::chrono::seconds(8);       // does a failed relay still answer?
  D relayRequests = std::chrono::seconds(15);   // the forward requests, all together
  D targetConnect = std::chrono::seconds(10);
  D stalledGrace = std::chrono::seconds(3);  // relay silent after Stop
  D portProbe = std::chrono::seconds(3);
  D httpProbe = std::chrono::seconds(8);
  // Longest hold of a console close for the undo: Windows ends the process
  // about 5 s after the close event, whatever its handler does.
  D closeHold = std::chrono::milliseconds(4500);
  D consoleDrain = std::chrono::seconds(2);  // console catching up at exit
  D firstAddress = std::chrono::seconds(3);  // a second start awaiting the first's page address
};

// The process-wide values; tests may assign to it before starting anything.
Durations& durations();

// "15s" for whole seconds, else "250ms".
std::string durationText(std::chrono::milliseconds d);
