// What the managed-node class needs of the node-group class: the three
// calls that tell it a managed node was created, changed, or removed or
// renamed. The class control point of "Vorda.NodeGroup" implements them;
// the managed-node class finds it by class name and skips the call when the
// class is absent.
#ifndef KELMO_TESK_TESKRM_NODEGROUPCALLBACKS_H
#define KELMO_TESK_TESKRM_NODEGROUPCALLBACKS_H

class NodeGroupCallbacks {
 public:
  virtual ~NodeGroupCallbacks() = default;
  // A managed node was created: the member lists are expanded again.
  virtual void nodeAddCB() = 0;
  // Attributes of a managed node changed: the member lists are expanded
  // again.
  virtual void nodeAttrChangeCB() = 0;
  // A managed node was removed (new_host_name nullptr) or renamed.
  virtual void nodeDelOrChangeCB(const char* old_host_name, const char* new_host_name) = 0;
};

#endif
