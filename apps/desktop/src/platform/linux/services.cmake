# The Linux machine services.
set(LINUX_SOURCES src/platform/linux/notifications.cpp src/platform/linux/services.cpp)
set(LINUX_LIBRARIES "")
