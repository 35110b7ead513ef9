# The Windows build's tests: each test program runs whole under Wine (one
# Wine start per program, not per case), without the cases that need Linux
# tools or files. Every left-out case is named here with its reason.
set(HOLVIK_WINDOWS_LEFT_OUT
  # Peers as judges: mkfs.fat, mtools, fsck.fat, sfdisk and xxhsum are Linux
  # programs that a Windows process cannot start.
  "Peers.*" "DirPeers.*" "DirPeersCase.*" "DirPeersForeign.*" "FoundFaults.*"
  "Operations/PathPowerCut.*" "Cases/FirstSector.*"
  "Install.MainAndSecondImageReadBackByteIdentical" "Install.ReportsTheHostFilesHashAsXxhsumDoes"
  "InstallBatch.EveryCardGetsTheImageFromOneReadingAndAFailingCardFailsAlone"
  # glibc's message for a missing path; the Windows form has its own case
  # (BlkdevWin32Reason).
  "Blkdev.MissingPathGivesTheSystemReason"
  # Windows refuses to open a folder as a file, so a host file that opens
  # and then fails to read cannot be staged with one.
  "Install.HostFileReadErrorIsInternal"
)
# The tools' tests drive tavfs through a POSIX shell and Linux peers in
# every case; tavfs.exe is checked by cross_platform_cards below instead.
set(HOLVIK_WINDOWS_LEFT_OUT_PROGRAMS test_tools_check test_tools_tavfs test_tools_mkcard)

# Seconds each program took under Wine, for ctest's order (a rough guide:
# ctest keeps its own once it has run them).
set(HOLVIK_WINDOWS_TEST_SECONDS_test_installer_cards 112)
set(HOLVIK_WINDOWS_TEST_SECONDS_test_files 44)
set(HOLVIK_WINDOWS_TEST_SECONDS_test_volume 37)
set(HOLVIK_WINDOWS_TEST_SECONDS_test_installer_disks 18)
set(HOLVIK_WINDOWS_TEST_SECONDS_test_device 7)

function(holvik_windows_test target)
  if(target IN_LIST HOLVIK_WINDOWS_LEFT_OUT_PROGRAMS)
    return()
  endif()
  list(JOIN HOLVIK_WINDOWS_LEFT_OUT ":" left_out)
  set(filter "*")
  if(left_out)
    set(filter "*-${left_out}")
  endif()
  add_test(NAME ${target} COMMAND ${target} --gtest_filter=${filter} --gtest_brief=1
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Each program runs whole under Wine, so ctest knows only whole programs'
  # times: the longest starts first, and the last minutes do not run on one
  # core.
  set(cost 1)
  if(DEFINED HOLVIK_WINDOWS_TEST_SECONDS_${target})
    set(cost ${HOLVIK_WINDOWS_TEST_SECONDS_${target}})
  endif()
  set_tests_properties(${target} PROPERTIES TIMEOUT 1800 COST ${cost})
endfunction()

# Cards made by the Windows tavfs.exe are checked by the Linux build and the
# reverse, when the Linux build's tavfs is given.
if(HOLVIK_LINUX_TAVFS AND TARGET tavfs)
  add_test(NAME cross_platform_cards
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/tavfs/cross_platform_cards.sh ${HOLVIK_LINUX_TAVFS} $<TARGET_FILE:tavfs>)
  set_tests_properties(cross_platform_cards PROPERTIES TIMEOUT 600)
endif()
