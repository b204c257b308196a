#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bacnet/btypes/btypes.h"

// The stack's own name tables (read-only, safe from any thread) and the text
// forms of its records and values.
namespace ranvex::internal::bacnet::btypes {

struct ObjectTypeName {
    ObjectType number;
    std::string_view name;
};
inline constexpr ObjectTypeName kObjectTypeNames[] = {
    {0, "AnalogInput"},         {1, "AnalogOutput"},      {2, "AnalogValue"},      {3, "BinaryInput"},
    {4, "BinaryOutput"},        {5, "BinaryValue"},       {8, "Device"},           {10, "File"},
    {13, "MultiStateInput"},    {14, "MultiStateOutput"}, {15, "NotificationClass"}, {19, "MultiStateValue"},
    {20, "TrendLog"},           {40, "CharacterString"},
};

struct PropertyName {
    PropertyType number;
    std::string_view lookup;   // name to number
    std::string_view display;  // number to name
};
inline constexpr PropertyName kPropertyNames[] = {
    {8, "AllProperties", "All Properties"},     {28, "Description", "Description"},
    {42, "FileSize", "File Size"},              {43, "FileType", "File Type"},
    {70, "ModelName", "Model Name"},            {75, "ObjectIdentifier", "Object Identifier"},
    {76, "ObjectList", "Object List"},          {77, "ObjectName", "Object Name"},
    {78, "ObjectReference", "Object Reference"}, {79, "ObjectType", "Object Type"},
    {85, "PresentValue", "Present Value"},      {87, "PriorityArray", "Priority Array"},
    {117, "Units", "PropUnits"},
};

// Gives 0 (an analog input) for a name that is not in the table.
ObjectType GetType(std::string_view name);
// The property number of a lookup name, 0 when unknown.
PropertyType GetProperty(std::string_view lookup);
// The lookup names, built once.
const std::vector<std::string_view>& PropertyLookupNames();

std::string ObjectTypeText(ObjectType t);
std::string ObjectIDText(const ObjectID& id);
// "Present Value (85)"; "Unknown" for a property that is not in the table.
std::string String(PropertyType p);
std::string ServiceConfirmedText(ServiceConfirmed s);

// The name of a value's kind, for error texts.
std::string TypeName(const Value& v);
// Value text of one property value (also of a list of them).
std::string ValueText(const Value& v);
std::string BitStringText(const BitString* b);
std::string FloatText(float f);
std::string DoubleText(double d);
// Multi-line dump of the objects and their properties.
std::string MultiplePropertyDataText(const MultiplePropertyData& m);

// JSON form of an object map: keyed by type text, then instance text.
std::string ObjectMapToJSON(const ObjectMap& m);
// Adds the objects of the JSON text to m; malformed text adds nothing.
Result<> ObjectMapFromJSON(std::string_view json, ObjectMap& m);

}  // namespace ranvex::internal::bacnet::btypes

namespace ranvex::internal::bacnet::bacerr {

inline constexpr std::string_view kErrorClassNames[] = {
    "DeviceError", "ObjectError",   "PropertyError", "ResourcesError",
    "SecurityError", "ServicesError", "VTError",     "CommunicationError",
};

// Codes 0..32, then 34..136 (33 has no name).
inline constexpr std::string_view kErrorCodeNames[] = {
    "Other", "AuthenticationFailed", "ConfigurationInProgress", "DeviceBusy", "DynamicCreationNotSupported", 
    "FileAccessDenied", "IncompatibleSecurityLevels", "InconsistentParameters", "InconsistentSelectionCriterion", 
    "InvalidDataType", "InvalidFileAccessMethod", "InvalidFileStartPosition", "InvalidOperatorName", 
    "InvalidParameterDataType", "InvalidTimeStamp", "KeyGenerationError", "MissingRequiredParameter", 
    "NoObjectsOfSpecifiedType", "NoSpaceForObject", "NoSpaceToAddListElement", "NoSpaceToWriteProperty", 
    "NoVtSessionsAvailable", "PropertyIsNotAList", "ObjectDeletionNotPermitted", "ObjectIdentifierAlreadyExists", 
    "OperationalProblem", "PasswordFailure", "ReadAccessDenied", "SecurityNotSupported", "ServiceRequestDenied", 
    "Timeout", "UnknownObject", "UnknownProperty", "UnknownVtClass", "UnknownVtSession", "UnsupportedObjectType", 
    "ValueOutOfRange", "VtSessionAlreadyClosed", "VtSessionTerminationFailure", "WriteAccessDenied", 
    "CharacterSetNotSupported", "InvalidArrayIndex", "CovSubscriptionFailed", "NotCovProperty", 
    "OptionalFunctionalityNotSupported", "InvalidConfigurationData", "DatatypeNotSupported", "DuplicateName", 
    "DuplicateObjectID", "PropertyIsNotAnArray", "AbortBufferOverflow", "AbortInvalidApduInThisState", 
    "AbortPreemptedByHigherPriorityTask", "AbortSegmentationNotSupported", "AbortProprietary", "AbortOther", 
    "InvalidTag", "NetworkDown", "RejectBufferOverflow", "RejectInconsistentParameters", 
    "RejectInvalidParameterDataType", "RejectInvalidTag", "RejectMissingRequiredParameter", 
    "RejectParameterOutOfRange", "RejectTooManyArguments", "RejectUndefinedEnumeration", 
    "RejectUnrecognizedService", "RejectProprietary", "RejectOther", "UnknownDevice", "UnknownRoute", 
    "ValueNotInitialized", "InvalidEventState", "NoAlarmConfigured", "LogBufferFull", "LoggedValuePurged", 
    "NoPropertySpecified", "NotConfiguredForTriggeredLogging", "UnknownSubscription", "ParameterOutOfRange", 
    "ListElementNotFound", "Busy", "CommunicationDisabled", "Success", "AccessDenied", "BadDestinationAddress", 
    "BadDestinationDeviceID", "BadSignature", "BadSourceAddress", "BadTimestamp", "CannotUseKey", 
    "CannotVerifyMessageID", "CorrectKeyRevision", "DestinationDeviceIDRequired", "DuplicateMessage", 
    "EncryptionNotConfigured", "EncryptionRequired", "IncorrectKey", "InvalidKeyData", "KeyUpdateInProgress", 
    "MalformedMessage", "NotKeyServer", "SecurityNotConfigured", "SourceSecurityRequired", "TooManyKeys", 
    "UnknownAuthenticationType", "UnknownKey", "UnknownKeyRevision", "UnknownSourceMessage", "NotRouterToDnet", 
    "RouterBusy", "UnknownNetworkMessage", "MessageTooLong", "SecurityErrorCode", "AddressingError", 
    "WriteBdtFailed", "ReadBdtFailed", "RegisterForeignDeviceFailed", "ReadFdtFailed", "DeleteFdtEntryFailed", 
    "DistributeBroadcastFailed", "UnknownFileSize", "AbortApduTooLong", "AbortApplicationExceededReplyTime", 
    "AbortOutOfResources", "AbortTsmTimeout", "AbortWindowSizeOutOfRange", "FileFull", "InconsistentConfiguration", 
    "InconsistentObjectType", "InternalError", "NotConfigured", "OutOfMemory", "ValueTooLong", 
    "AbortInsufficientSecurity", "AbortSecurityError", };
static_assert(std::size(kErrorCodeNames) == 136);

std::string ErrorClassText(ErrorClass c);
std::string ErrorCodeText(ErrorCode c);

}  // namespace ranvex::internal::bacnet::bacerr

namespace ranvex::internal::bacnet::ndpu {

struct MessageTypeName {
    NetworkMessageType number;
    std::string_view name;
};
inline constexpr MessageTypeName kMessageTypeNames[] = {
    {0, "WhoIsRouterToNetwork"}, {1, "IamRouterToNetwork"}, {18, "WhatIsNetworkNumber"}, {19, "NetworkIs"},
};

std::string NetworkMessageTypeText(NetworkMessageType t);

}  // namespace ranvex::internal::bacnet::ndpu
