// The BDA support library: the filter factory of a BDA minidriver with its template, per-filter
// BDA state (change synchronisation, the topology created between pin pairs), and the standard
// handlers of the topology property set and the configuration methods.
//
// BdaCreateFilterFactoryEx publishes the template next to the filter's own automation: every
// filter of the factory answers KSPROPSETID_BdaTopology from its template, whether or not the
// minidriver's tables list the set.
#pragma once

#include "bdamedia.h"
#include "ks.h"

// Which input and output pin factories pair up, and the topology joints between them: the joint
// is a connection index of the descriptor; nodes before it are controlled from the input pin,
// nodes after it from the output pin.
typedef struct {
    ULONG ulInputPin;
    ULONG ulOutputPin;
    ULONG ulcMaxInputsPerOutput;
    ULONG ulcMinInputsPerOutput;
    ULONG ulcMaxOutputsPerInput;
    ULONG ulcMinOutputsPerInput;
    ULONG ulcTopologyJoints;
    const ULONG* pTopologyJoints;
} BDA_PIN_PAIRING, *PBDA_PIN_PAIRING;

typedef struct {
    const KSFILTER_DESCRIPTOR* pFilterDescriptor;
    ULONG ulcPinPairs;
    const BDA_PIN_PAIRING* pPinPairs;
} BDA_FILTER_TEMPLATE, *PBDA_FILTER_TEMPLATE;

NTSTATUS BdaCreateFilterFactoryEx(PKSDEVICE device,
                                  const KSFILTER_DESCRIPTOR* initial_filter_descriptor,
                                  const BDA_FILTER_TEMPLATE* bda_filter_template,
                                  PKSFILTERFACTORY* filter_factory);
NTSTATUS BdaCreateFilterFactory(PKSDEVICE device,
                                const KSFILTER_DESCRIPTOR* initial_filter_descriptor,
                                const BDA_FILTER_TEMPLATE* bda_filter_template);
NTSTATUS BdaFilterFactoryUpdateCacheData(PKSFILTERFACTORY filter_factory,
                                         const KSFILTER_DESCRIPTOR* filter_descriptor);

// Called from the filter's Create and Close.
NTSTATUS BdaInitFilter(PKSFILTER filter, const BDA_FILTER_TEMPLATE* bda_filter_template);
NTSTATUS BdaUninitFilter(PKSFILTER filter);

// Change synchronisation, for minidrivers that keep no change tracking of their own.
NTSTATUS BdaStartChanges(PIRP irp);
NTSTATUS BdaCheckChanges(PIRP irp);
NTSTATUS BdaCommitChanges(PIRP irp);
NTSTATUS BdaGetChangeState(PIRP irp, PBDA_CHANGE_STATE change_state);

// Configuration methods.
NTSTATUS BdaMethodCreateTopology(PIRP irp, PKSMETHOD method, PVOID data);
NTSTATUS BdaCreateTopology(PKSFILTER filter, ULONG input_pin_id, ULONG output_pin_id);

// Topology properties (the library's own table uses them; a minidriver may list them too).
NTSTATUS BdaPropertyNodeTypes(PIRP irp, PKSPROPERTY property, ULONG* node_types);
NTSTATUS BdaPropertyPinTypes(PIRP irp, PKSPROPERTY property, ULONG* pin_types);
NTSTATUS BdaPropertyTemplateConnections(PIRP irp, PKSPROPERTY property,
                                        BDA_TEMPLATE_CONNECTION* connections);
NTSTATUS BdaPropertyNodeMethods(PIRP irp, PKSP_NODE property, GUID* method_sets);
NTSTATUS BdaPropertyNodeProperties(PIRP irp, PKSP_NODE property, GUID* property_sets);
NTSTATUS BdaPropertyNodeEvents(PIRP irp, PKSP_NODE property, GUID* event_sets);
NTSTATUS BdaPropertyGetControllingPinId(PIRP irp, PKSP_BDA_NODE_PIN property, PULONG pin_id);
NTSTATUS BdaPropertyNodeDescriptors(PIRP irp, PKSPROPERTY property,
                                    BDA_NODE_DESCRIPTOR* node_descriptors);
