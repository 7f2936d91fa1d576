/*
 * Copies the description fields out of a DeviceData, putting "0" in place of an empty model
 * number; the supported formats start empty and stay so until setSupportedFormats is called.
 */
#include "KRVNModel/KRVNRendererDeviceDescription.h"

KRVNRendererDeviceDescription::KRVNRendererDeviceDescription(const DeviceData& deviceData)
    : uuid_(deviceData.uuid), deviceType_(deviceData.deviceType),
      modelNumber_(deviceData.modelNumber.empty() ? std::string("0") : deviceData.modelNumber),
      modelDescription_(deviceData.modelDescription), modelName_(deviceData.modelName),
      modelURL_(deviceData.modelURL), manufacturer_(deviceData.manufacturer),
      friendlyName_(deviceData.friendlyName), services_(deviceData.serviceTypes)
{
}
